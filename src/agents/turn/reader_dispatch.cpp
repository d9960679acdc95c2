/*
 * Handles one event of a project turn: a result event may fire a hop to the next role, and a
 * recorded plan check becomes a ledger row. For a result, the rules text cached in the turn state
 * is rebuilt if its generation is stale, the turn's text is handed to the pipeline, and the hop is
 * decided from both. A fired hop is traced, its cards are moved on the board, and then the next
 * turn is started. The live map supplies the generation and per-project flags, while plan checks
 * sit in the agent state under its mutex.
 */
#include "agents/turn/reader_dispatch.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agents/orchestration/handoff_framing.h"
#include "agents/orchestration/project_reads.h"
#include "agents/session_settings.h"
#include "agents/turn/handoff_firing.h"
#include "agents/turn/role_output_handover.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/card_flip.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_clearance.h"
#include "board/ledger/planning_ledger.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::turn {

namespace {

using pipeline::HandoffRuleId;
using R = HandoffRuleId;

constexpr std::string_view kDispatcherTarget = "quillbark_lib::commands::agents::dispatcher";

// An object counts as on only when its "enabled" is the boolean true, so {} reads as off even
// where the default is on. The default applies to an absent setting and to one of another kind,
// such as a number or null.
bool enabled_setting(const boost::json::value* setting, bool missing) {
  if (!setting) return missing;
  if (setting->is_bool()) return setting->as_bool();
  if (const auto* object = setting->if_object()) {
    const auto* enabled = object->if_contains("enabled");
    return enabled && enabled->is_bool() && enabled->as_bool();
  }
  return missing;
}

boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

bool research_file_filled(const std::string& project_path) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::path(project_path) / ".quillbark" / "research.md";
  // The error code must be read last: on failure file_size returns the largest value, which passes
  // the > 0 test, and only ec then turns the answer to false.
  return std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0 &&
         !ec;
}

// The effective rules of the turn, built once per configuration generation.
rt::Task<void> refresh_effective_rules(const TurnSpawn* spawn, TurnState* state,
                                       DispatcherMap* live, std::uint64_t generation) {
  const std::string project = *spawn->project_id;
  std::string rules = "{}";
  if (auto loaded = co_await fetch_handoff_rules_json(spawn->app, project))
    rules = std::move(*loaded);
  else
    QB_WARN(kDispatcherTarget, "dispatcher: failed to load handoff_rules_json; using empty",
            {"project_id", project}, {"error", loaded.error().message()});
  // The fallback crew has a coder and no reviewer, so the gate turns CoderHop off for it. Text
  // that loads but does not parse gives an empty set instead, which the gate treats as an unknown
  // crew and lets CoderHop through.
  std::string order = "[\"coder\"]";
  if (auto loaded = co_await read_role_order(spawn->app, project))
    order = std::move(*loaded);
  else
    QB_WARN(kDispatcherTarget,
            "dispatcher seat-gate: failed to load role_order_json; defaulting to Solo [coder]",
            {"project_id", project}, {"error", loaded.error().message()});
  SeatFacts facts;
  facts.role_order = parse_role_order(order);
  // The callback copies both flags out, so nothing of the live entry is held over the awaits
  // below. A project without an entry gives no value, read as false for both.
  const auto flags = live->with_existing(project, [](ActivePipeline& e) {
    return std::pair{e.research_ready, e.verify_legs_skipped};
  });
  // The flag is tried first, so the disk is touched only when the flag is unset.
  facts.research_done =
      (flags && flags->first) || research_file_filled(spawn->project_path);
  facts.verify_leg_right_sized = flags && flags->second;
  // Each failure on this path leaves designer_card false: no bound card, no registry, an
  // unreadable or unparsable board, or a card that is not on it. With a designer seated the gate
  // then considers DesignAuthorHop rather than DesignOwnerHop.
  if (spawn->bound_card_id) {
    auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
    if (registry) {
      if (auto text = co_await course::read_course_blob(registry, project)) {
        if (auto board = course::parse_course_cards(*text)) {
          const auto* card = course::find_card(*board, *spawn->bound_card_id);
          facts.designer_card = card && card->role == "designer";
        }
      }
    }
  }
  // The stored generation is the one read before the loads. If it was 4 and the configuration
  // moves to 5 during an await, the mismatch shows and these rules are dropped.
  state->effective_rules = seat_gated_rules(rules, facts);
  state->effective_rules_generation = generation;
}

// The Coder's cards in progress go to review as the Coder hands over.
rt::Task<void> bump_coder_cards(const TurnSpawn* spawn) {
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kDispatcherTarget, "on_coder_hop: DbInstances state not registered; skipping bump",
            {"project_id", *spawn->project_id});
    co_return;
  }
  course::BoardStep step =
      course::board_step("on_coder_hop", [](course::Board& board) -> Result<std::vector<std::string>> {
        // The step goes over the whole board, not just the turn's bound card. Run again on its own
        // result it finds nothing in "doing" for the coder and returns an empty list.
        std::vector<std::string> changed;
        for (auto& phase : board)
          for (auto& card : phase.cards)
            if (card.status == "doing" && card.role == "coder") {
              card.status = "review";
              if (auto id = card.id()) changed.emplace_back(*id);
            }
        return changed;
      });
  course::BoardWriter writer;
  writer.name = "on_coder_hop";
  writer.skipping = "bump";
  writer.tag = "for coder_hop bump";
  std::string project = *spawn->project_id;
  // The outcome is dropped on purpose: a board write that fails does not stop the hop, and the
  // next turn is still started.
  auto written = co_await course::run_board_writer(registry, std::move(project), std::move(writer),
                                                   std::move(step));
  (void)written;
}

// The hop must have a subject card, since it is dereferenced unchecked; carry_out tests that
// before calling.
rt::Task<void> hold_judged_card(const TurnSpawn* spawn, const FiredHop* fired) {
  const std::string project = *spawn->project_id;
  const std::string card = *fired->subject_card;
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kDispatcherTarget,
            "verifying-hop-dispatch: DbInstances state not registered; skipping the `review` "
            "hold (the card stays at its self-reported status)",
            {"project_id", project}, {"card_id", card});
    co_return;
  }
  std::vector<std::string> ids{card};
  std::string to_status = "review";
  std::string source = "verifying-hop-dispatch";
  course::HopClearance clearance =
      course::HopClearance::not_hop_driven(std::string(kVerifyingHoldClearance));
  auto moved = co_await course::flip_role_cards(registry, project, std::move(ids),
                                                std::move(to_status), std::move(source),
                                                std::move(clearance));
  // "flipped" is true only if the call succeeded and returned at least one card, so a failed move
  // and a card that needed none both log false.
  QB_INFO(kDispatcherTarget, std::string(kVerifyingHoldLine), {"project_id", project},
          {"card_id", card}, {"rule", pipeline::handoff_rule_name(fired->rule)},
          {"flipped", moved && !moved->empty()});
}

bool hands_card_to_judge(HandoffRuleId rule) {
  return rule == R::CoderHop || rule == R::TesterBlock || rule == R::CoderTestHop ||
         rule == R::DesignCheckHop || rule == R::DesignOwnerHop;
}

// The fired hop's turn, admitted through the drain before the reader goes
// on: by the turn's settle it runs, so the settle does not take the board
// for idle. The turn itself is not waited for.
rt::Task<void> start_fired_hop(const TurnSpawn* spawn, const TurnState* state,
                               const FiredHop* fired) {
  auto pipeline = spawn->app ? spawn->app->get<TurnEndPipeline>() : nullptr;
  if (!pipeline || !pipeline->start_hops) co_return;
  QueuedHandoff hop;
  hop.target_role = RecordRole{fired->to_role};
  hop.trigger_rule_id = fired->rule;
  // The turn's own card wins over the bound one, the same choice reader_dispatch makes when it
  // stores the text. Both must agree, or the output would be looked up under a different card than
  // it was stored for.
  const std::optional<std::string>& emitting =
      state->own_card_id ? state->own_card_id : spawn->bound_card_id;
  hop.message =
      framed_handover(*spawn, *state, fired->rule, fired->from_role, fired->to_role, emitting);
  hop.source_session_id = spawn->session_id;
  hop.card_id = fired->subject_card;
  hop.subject_card_id = fired->subject_card;
  hop.source_role = fired->from_role;
  std::vector<QueuedHandoff> hops;
  hops.push_back(std::move(hop));
  std::string project = *spawn->project_id;
  co_await pipeline->start_hops(spawn->app, std::move(project), std::move(hops));
}

// The board is changed before the next turn is started, so that turn does not begin while its card
// still awaits the move to review. For CoderHop with a subject card both steps run, first the
// coder's cards in general and then the judged card.
rt::Task<void> carry_out(const TurnSpawn* spawn, const TurnState* state, const FiredHop* hop) {
  const FiredHop& fired = *hop;
  if (spawn->transcript) {
    boost::json::object trace{{"rule", pipeline::handoff_rule_name(fired.rule)},
                              {"from_role", to_string(fired.from_role)},
                              {"to_role", to_string(fired.to_role)},
                              {"project_id", *spawn->project_id},
                              {"emitting_role", spawn->role_id.value_or("")},
                              {"decision", "dispatch"},
                              {"path", "reader"}};
    decision_trace::append_session_decision(*spawn->transcript, spawn->session_id, "handoff",
                                            std::move(trace));
  }
  if (fired.rule == R::CoderHop) co_await bump_coder_cards(spawn);
  if (fired.subject_card && hands_card_to_judge(fired.rule)) co_await hold_judged_card(spawn, hop);
  co_await start_fired_hop(spawn, state, hop);
}

// The caller has already removed the check from the agent state, so a failure here is logged and
// not retried.
rt::Task<void> write_plan_check(const TurnSpawn* spawn, const PlanCheckResult* check) {
  const std::string project = *spawn->project_id;
  auto pool = db::app_pool(spawn->app);
  if (!pool) {
    QB_WARN(kDispatcherTarget, "plan_check ledger: DbInstances not registered (non-fatal)",
            {"project_id", project});
    co_return;
  }
  PlanCheckRow row = plan_check_row(*check);
  db::PoolHandle handle = *pool;
  auto appended = co_await ledger::planning_ledger_append(std::move(handle), project, std::move(row.event_type),
                                                          std::move(row.actor),
                                                          std::move(row.payload_json));
  if (!appended)
    QB_WARN(kDispatcherTarget, "plan_check ledger append failed (non-fatal)",
            {"project_id", project}, {"error", appended.error().message()});
}

}  // namespace

std::set<RoleId> parse_role_order(std::string_view role_order_json) {
  std::set<RoleId> roles;
  boost::system::error_code ec;
  auto value = boost::json::parse(role_order_json, ec);
  const auto* list = ec ? nullptr : value.if_array();
  if (!list) return roles;
  for (const auto& item : *list) {
    // One entry that is not a string voids the whole list: ["coder", 7] gives an empty set, not
    // {coder}. A partial crew would be judged as if the other seats were truly absent.
    if (!item.is_string()) return {};
    roles.insert(parse_role_id(std::string_view(item.as_string())));
  }
  return roles;
}

// Text that does not parse, or is not an object, starts from an empty object, and the eight gated
// entries are still written into it.
std::string seat_gated_rules(std::string_view rules_json, const SeatFacts& facts) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(rules_json, ec);
  boost::json::object rules;
  if (!ec && parsed.is_object()) rules = std::move(parsed.as_object());
  const bool T = facts.role_order.contains(RoleId::tester());
  // This R hides the alias R as a plain name only. Before :: the language looks up types and
  // namespaces, so R::CoderHop below still means the rule enum.
  const bool R = facts.role_order.contains(RoleId::researcher());
  const bool D = facts.role_order.contains(RoleId::custom("designer"));
  const bool RL = R && !facts.research_waived;
  const bool TL = T && !facts.verify_leg_right_sized;
  const bool RD = facts.research_done;
  const bool C = facts.designer_card;
  // coder_hop hands the card to the Reviewer and holds it at review: a crew
  // with no Reviewer seat would leave it there, since the Reviewer's turn is
  // refused for want of a seat. A crew that cannot be read is not judged.
  const bool judge = facts.role_order.empty() || facts.role_order.contains(RoleId::reviewer());
  // LeadPlan and LeadResearchHop are exact opposites, and CoderHop is never on together with
  // CoderTestHop. With a researcher, tester and reviewer seated, no designer and no research done,
  // CoderTestHop, LeadResearchHop and ResearchReturnHop are on and the rest off. Once research is
  // done, LeadPlan turns on while LeadResearchHop and ResearchReturnHop turn off.
  const std::array<std::pair<HandoffRuleId, bool>, 8> gated = {{
      {R::CoderHop, !TL && judge},
      {R::CoderTestHop, TL},
      {R::LeadPlan, RD || !RL},
      {R::LeadResearchHop, RL && !RD},
      {R::ResearchHop, !RL},
      {R::ResearchReturnHop, !RL || !RD},
      {R::DesignOwnerHop, D && C},
      {R::DesignAuthorHop, D && !C},
  }};
  // Each pair is copied, so flag can be changed although the table is const.
  for (auto [id, flag] : gated) {
    const std::string name(pipeline::handoff_rule_name(id));
    boost::json::value* present = rules.if_contains(name);
    // For the two design hops the project's own setting can still switch off what the crew allows.
    // An absent setting leaves the owner hop on and the author hop off; for the other six the gate
    // overrides the setting.
    if (id == R::DesignOwnerHop) flag = flag && enabled_setting(present, true);
    if (id == R::DesignAuthorHop) flag = flag && enabled_setting(present, false);
    // An object keeps its other fields and only has "enabled" replaced. A bare boolean or an
    // absent rule becomes a new object with that one field.
    if (present && present->is_object())
      present->as_object()["enabled"] = flag;
    else
      rules[name] = boost::json::object{{"enabled", flag}};
  }
  return boost::json::serialize(rules);
}

// A verdict other than "pass" or "fail" is recorded as skipped. Findings and unmet criteria are
// written for a failure alone.
PlanCheckRow plan_check_row(const PlanCheckResult& check) {
  if (check.verdict == "pass")
    return {"plan_check_pass", "Lead",
            boost::json::serialize(boost::json::object{
                {"artifact_char_count", check.artifact_char_count},
                {"criteria_ids_checked", text_array(check.criteria_ids_checked)}})};
  if (check.verdict == "fail")
    return {"plan_check_fail", "Lead",
            boost::json::serialize(boost::json::object{
                {"artifact_char_count", check.artifact_char_count},
                {"criteria_ids_unmet", text_array(check.criteria_ids_unmet)},
                {"findings", text_array(check.findings)}})};
  // An empty skip_reason compares unequal here and falls through to the last row, where it is
  // written as "no_sentinel".
  if (check.skip_reason == "tier_draft")
    return {"tier_skipped_plan_check", "system",
            boost::json::serialize(
                boost::json::object{{"quality_tier", "draft"}, {"reason", "tier_draft"}})};
  return {"plan_check_skipped", "Lead",
          boost::json::serialize(
              boost::json::object{{"reason", check.skip_reason.value_or("no_sentinel")}})};
}

rt::Task<void> reader_dispatch(const TurnSpawn* spawn, TurnState* state,
                               const events::AgentEvent* event) {
  if (!spawn->project_id || spawn->shell_session || !spawn->agents) co_return;
  auto live = spawn->app ? spawn->app->get<DispatcherMap>() : nullptr;
  if (!live) co_return;
  const std::string project = *spawn->project_id;
  // Only a result can fire a hop: the rules are read for it, not before.
  if (std::holds_alternative<events::ResultEvent>(*event)) {
    // Read before the rules are loaded, so that a change during the load is noticed afterwards.
    const std::uint64_t generation = live->config_generation(project);
    if (!state->effective_rules || state->effective_rules_generation != generation)
      co_await refresh_effective_rules(spawn, state, live.get(), generation);
    // A session listed here fires no hop when it ends. A project without a live entry has no such
    // list, and its hops are allowed.
    const bool no_downstream = live->with_existing(project, [&](ActivePipeline& e) {
                                     return e.no_downstream_sessions.contains(spawn->session_id);
                                   }).value_or(false);
    if (!no_downstream) {
      HandoffInput input;
      input.project_id = project;
      input.event = event;
      input.rules = pipeline::parse_handoff_rules(*state->effective_rules);
      if (spawn->role_id) input.role = parse_role_id(*spawn->role_id);
      input.session_id = spawn->session_id;
      input.emitting_card = state->own_card_id ? state->own_card_id : spawn->bound_card_id;
      // The ended turn hands its text over as its role's output for the card;
      // what a rule carries is taken from there.
      if (input.role && !state->turn_text.empty())
        hand_over_turn_text(*spawn, *state, *input.role, input.emitting_card);
      // The lambda keeps the spawn and state pointers and its own copy of the card. It must be
      // usable only after the text was handed over above, since it reads that same store.
      input.output = [spawn, state, card = input.emitting_card](const RoleId& role) {
        return take_handed_over(*spawn, *state, role, card).text;
      };
      HandoffDecision decision = decide_handoff(*live, *spawn->agents, input);
      // The decision stays in this frame until carry_out ends, which keeps the pointer to the
      // fired hop valid across its awaits.
      if (decision.fired) co_await carry_out(spawn, state, &*decision.fired);
    }
  }
  std::optional<PlanCheckResult> check;
  {
    // This runs for every event kind, and after the hop decision, so a check recorded by that
    // decision is picked up at once. Taking and erasing under one lock means a check is written
    // once at most. The block ends before the await because a mutex must be released by the thread
    // that locked it, and a coroutine may resume on another.
    std::lock_guard lock(spawn->agents->verdicts_mutex);
    if (auto it = spawn->agents->plan_checks.find(project); it != spawn->agents->plan_checks.end()) {
      check = std::move(it->second);
      spawn->agents->plan_checks.erase(it);
    }
  }
  if (check) co_await write_plan_check(spawn, &*check);
  // The crew or the rules changed while this event was handled: the next
  // event builds the rules afresh.
  if (state->effective_rules && live->config_generation(project) != state->effective_rules_generation)
    state->effective_rules.reset();
}

}  // namespace qb::agents::turn
