/*
 * Carries out what follows a review or test verdict that is not negative. The review arm resets
 * the review loop, may clear the card's rejection streak, tries to release the card's hold and
 * last decides whether a design check is due. The test arm resets the test loop and hands the work
 * to the reviewer. Both arms dereference the spawn's project id, so it must be set before this
 * phase runs. Services are looked up on the app, and a step whose service is absent is skipped.
 */
#include "agents/turn/approval_arms.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agents/orchestration/handoff_framing.h"
#include "agents/orchestration/project_reads.h"
#include "agents/prompts/role_prompt.h"
#include "agents/turn/reader_dispatch.h"
#include "agents/turn/role_output_handover.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/card_flip.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_clearance.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents";

// Null when the spawn has no app; callers test for that before they touch the board.
std::shared_ptr<const db::PoolRegistry> registry_of(const TurnSpawn* spawn) {
  return spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
}

// A value that is not a number counts as no streak, like a missing one.
bool is_zero_or_absent(const course::OtherMembers& other) {
  auto it = other.find("rejectionStreak");
  if (it == other.end() || !it->second.is_number()) return true;
  return it->second.to_number<double>() == 0;
}

rt::Task<void> clear_rejection_streak(const TurnSpawn* spawn, const TurnState* state) {
  auto registry = registry_of(spawn);
  if (!registry) co_return;
  const std::string project = *spawn->project_id;
  std::optional<std::string> card;
  // The card the turn was bound to comes first; an absent or empty binding falls back to the card
  // recorded in the turn state.
  if (spawn->bound_card_id && !spawn->bound_card_id->empty())
    card = spawn->bound_card_id;
  else
    card = state->own_card_id;
  if (!card || card->empty()) co_return;
  const std::string id = *card;
  // The lambda holds its own copy of the id because the step is moved into the writer. It returns
  // the ids it changed: a missing card or a zero streak gives an empty list and leaves the board
  // untouched. The count and its reason are erased together, so no reason outlives its count.
  course::BoardStep step = course::board_step(
      "rejection_streak", [id](course::Board& board) -> Result<std::vector<std::string>> {
        course::CourseCard* found = course::find_card(board, id);
        if (!found || is_zero_or_absent(found->other)) return std::vector<std::string>{};
        found->other.erase("rejectionStreak");
        found->other.erase("rejectionStreakReason");
        return std::vector<std::string>{id};
      });
  course::BoardWriter writer;
  writer.name = "rejection_streak";
  writer.skipping = "clear";
  writer.card_id = id;
  std::string target = project;
  auto written = co_await course::run_board_writer(registry, std::move(target), std::move(writer),
                                                   std::move(step));
  if (!written)
    QB_WARN(kTarget,
            "rejection_streak: clear write failed; the stale count stands (fail-soft). The next "
            "approve clears it.",
            {"project_id", project}, {"card_id", id}, {"error", written.error().message()});
  else if (written->written)
    QB_INFO(kTarget, "rejection_streak: cleared on an explicit approve of this card",
            {"project_id", project}, {"card_id", id});
}

// Needs a bound card, which the caller checks. The move to "done" requires a clearance minted from
// this turn's own facts for this project and card; without facts or without a clearance, the hold
// stays and only a warning is logged.
rt::Task<void> release_review_hold(const TurnSpawn* spawn, const TurnState* state) {
  const std::string project = *spawn->project_id;
  const std::string card = *spawn->bound_card_id;
  auto registry = registry_of(spawn);
  if (!registry) {
    QB_WARN(kTarget,
            "reviewer-approve-release: DbInstances state not registered; could not release the "
            "`review` hold",
            {"project_id", project}, {"card_id", card});
    co_return;
  }
  std::optional<course::HopClearance> clearance;
  if (state->teardown.own_facts)
    clearance = course::mint_hop_clearance(project, card, *state->teardown.own_facts).clearance;
  if (!clearance) {
    QB_WARN(kTarget, std::string(kReviewHoldStandsLine), {"project_id", project},
            {"card_id", card});
    co_return;
  }
  std::vector<std::string> ids{card};
  std::string to_status = "done";
  std::string source = "reviewer-approve-release";
  // The clearance is moved into the flip, so it must not be used after this call.
  auto moved = co_await course::flip_role_cards(registry, project, std::move(ids),
                                                std::move(to_status), std::move(source),
                                                std::move(*clearance));
  QB_INFO(kTarget, std::string(kReviewReleaseLine), {"project_id", project}, {"card_id", card},
          {"flipped", moved ? moved->size() : 0});
}

rt::Task<void> design_check_gate(const TurnSpawn* spawn) {
  const std::string project = *spawn->project_id;
  // The coder alone is assumed when the role order can't be read or parses to nothing.
  std::set<RoleId> seated{RoleId::coder()};
  if (auto order = co_await read_role_order(spawn->app, project)) {
    auto parsed = parse_role_order(*order);
    if (!parsed.empty()) seated = std::move(parsed);
  }
  auto registry = registry_of(spawn);
  if (!registry) co_return;
  // Stays false when the board can't be read, which leaves the project kind as the only way to be
  // UI-bearing.
  bool ui_bearing = false;
  if (auto text = co_await course::read_course_blob(registry, project))
    ui_bearing = active_phase_ui_bearing(*text);
  const std::optional<std::string> kind = co_await read_project_kind(spawn->app, project);
  // Computed for the log line only; design_check_due takes the plain board flag and applies the
  // "unreal" test itself.
  const bool active_ui_bearing = kind == "unreal" || ui_bearing;
  const bool should_fire = design_check_due(kind, ui_bearing, seated);
  boost::json::array seats;
  for (const auto& role : seated) seats.emplace_back(to_string(role));
  QB_INFO(kTarget, "design_check_gate_eval (reviewer_approve arm)", {"project_id", project},
          {"active_ui_bearing", active_ui_bearing}, {"should_fire", should_fire},
          {"seated_roles", boost::json::serialize(seats)});
  if (!should_fire) co_return;
  if (auto sent = events::emit("design-check-due",
                               boost::json::serialize(boost::json::object{{"projectId", project}}));
      !sent)
    QB_WARN(kTarget,
            "design-check-after-review: failed to emit quillbark://design-check-due (renderer "
            "will not auto-fire the visual check this round)",
            {"project_id", project}, {"error", sent.error().message()});
  // Recorded even when the emit above failed, so the trace shows the decision and not its
  // delivery.
  decision_trace::record_decision_trace(
      "handoff", boost::json::object{{"rule", "design_check_after_review"},
                                     {"project_id", project},
                                     {"decision", "design_check_due_signal"},
                                     {"path", "reviewer_approve"}});
}

// Runs its steps in sequence, each awaited before the next. A streak or hold that could not be
// changed is logged in its helper and does not keep the design check from being evaluated.
rt::Task<void> reviewer_approval_arm(const TurnSpawn* spawn, const TurnState* state) {
  const std::string project = *spawn->project_id;
  if (auto pipeline = spawn->app ? spawn->app->get<TurnEndPipeline>() : nullptr;
      pipeline && pipeline->reset_review_loop)
    pipeline->reset_review_loop(*spawn->app, project);
  const SeatVerdict& review = *state->teardown.verdicts.review;
  // A turn without a result does not count as a success here.
  const bool success = state->turn_result &&
                       state->turn_result->kind == events::ResultSubtype::Kind::Success;
  // A verdict that is merely not negative is too little to wipe the streak: it must be explicit,
  // carry the APPROVE token and come from a successful turn.
  if (review.is_explicit() && review.token == "APPROVE" && success)
    co_await clear_rejection_streak(spawn, state);
  if (spawn->bound_card_id) co_await release_review_hold(spawn, state);
  QB_INFO(kTarget, "reviewer_approve_arm_reached (design-check gate evaluation follows)",
          {"project_id", project});
  co_await design_check_gate(spawn);
}

void tester_pass_arm(const TurnSpawn* spawn, const TurnState* state) {
  const std::string project = *spawn->project_id;
  auto pipeline = spawn->app ? spawn->app->get<TurnEndPipeline>() : nullptr;
  if (pipeline && pipeline->reset_test_loop) pipeline->reset_test_loop(*spawn->app, project);
  // The loop was just reset: the re-entry is its first round.
  const std::uint32_t test_rounds = 0;
  // Only a result that is present and not a success stops the handoff; a turn without a result
  // goes on to the reviewer. The loop reset above has happened either way.
  if (state->turn_result && state->turn_result->kind != events::ResultSubtype::Kind::Success) {
    QB_INFO(kTarget, std::string(kTesterErrorExitLine), {"project_id", project});
    return;
  }
  if (!pipeline || !pipeline->dispatch_detached) return;
  QueuedHandoff hop;
  hop.target_role = RecordRole{RoleId::reviewer()};
  hop.trigger_rule_id = pipeline::HandoffRuleId::TesterBlock;
  hop.message = framed_handover(*spawn, *state, pipeline::HandoffRuleId::TesterBlock,
                                RoleId::tester(), RoleId::reviewer(), spawn->bound_card_id);
  hop.card_id = spawn->bound_card_id;
  // With test_rounds at 0 the hop gets depth 1.
  hop.depth = test_rounds + 1;
  hop.source_session_id = spawn->session_id;
  hop.source_role = RoleId::tester();
  std::vector<QueuedHandoff> hops;
  hops.push_back(std::move(hop));
  // Nothing is awaited here, so the phase does not wait for the reviewer's turn.
  pipeline->dispatch_detached(spawn->app, project, std::move(hops));
}

// An absent verdict skips its arm. With both present, the review arm is finished before the test
// arm starts.
rt::Task<void> approval_arms(const TurnSpawn* spawn, TurnState* state) {
  const TurnVerdicts& verdicts = state->teardown.verdicts;
  if (verdicts.review && !verdicts.review->negative()) co_await reviewer_approval_arm(spawn, state);
  if (verdicts.test && !verdicts.test->negative()) tester_pass_arm(spawn, state);
}

}  // namespace

// Needs both a UI-bearing project and a designer's seat. An absent kind compares unequal to
// "unreal", so the board flag then decides. Kind "unreal" with a custom role "designer" seated
// gives true even when the flag is false; an empty set of seats gives false.
bool design_check_due(const std::optional<std::string>& project_kind, bool active_ui_bearing,
                      const std::set<RoleId>& seated) {
  const bool bearing = project_kind == "unreal" || active_ui_bearing;
  const bool designer_seated = std::ranges::any_of(
      seated, [](const RoleId& role) { return prompts::role_capability_flags(role).presentational ||
                                              (role.is_custom() && role.text() == "designer"); });
  return bearing && designer_seated;
}

// The active phase is the first one that is not archived and has a card not yet "done", and it
// alone decides. If phase 1 is all done and phase 2 has an open card but no uiBearing, the answer
// is false whatever phase 3 says. A board that can't be parsed also gives false.
bool active_phase_ui_bearing(std::string_view board_text) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return false;
  for (const course::CoursePhase& phase : *board) {
    auto archived = phase.other.find("archived");
    if (archived != phase.other.end() && archived->second.is_bool() && archived->second.as_bool())
      continue;
    // none_of is true for an empty list, so a phase without cards is passed over like a finished
    // one.
    if (std::ranges::none_of(phase.cards,
                             [](const course::CourseCard& card) { return card.status != "done"; }))
      continue;
    auto ui = phase.other.find("uiBearing");
    return ui != phase.other.end() && ui->second.is_bool() && ui->second.as_bool();
  }
  return false;
}

// The task holds pointers into `context`, which must stay alive until the task has finished.
rt::Task<void> approval_arms_phase(TurnContext& context) {
  return approval_arms(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn
