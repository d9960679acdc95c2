/*
 * Turns a project's board text and its live pipeline entry into a list of findings and one
 * suggested action. The async read gathers both sources into a single HealthFacts value, the
 * counting step adds the card totals, and the view step then decides from that value alone, with
 * no I/O. A board that cannot be read does not fail the call: it sets a flag, and the live half is
 * still collected. A noncanonical project id is the one input answered with an error.
 */
#include "pipeline/project_health.h"

#include <fmt/format.h>

#include "board/card_flip.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "pipeline/router/router.h"
#include "pipeline/running_role_turns.h"
#include "util/text.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark::pipeline::project_health";

// The mark counts as set for a true bool or for text with something other than white space; a
// number, null or a text of blanks counts as unset.
bool unverifiable_mark_set(const course::CourseCard& card) {
  auto it = card.other.find("completionUnverifiable");
  if (it == card.other.end()) return false;
  if (it->second.is_bool()) return it->second.as_bool();
  if (it->second.is_string()) return !trim_white_space(it->second.as_string()).empty();
  return false;
}

}  // namespace

void count_board_cards(std::string_view board_text, HealthFacts& facts) {
  if (board_text.empty()) return;
  // Conflicts come from a separate reader over the raw text, ahead of the full parse, so they stay
  // counted when that parse fails and the function returns early.
  for (const auto& card : worktree::card_integration_fields(board_text))
    if (card.integration_status == "conflict") ++facts.conflicted;
  auto board = course::parse_course_cards(board_text);
  if (!board) return;
  for (const auto& phase : *board)
    for (const auto& card : phase.cards) {
      // A card without an id is left out of the three counts below.
      if (!card.id()) continue;
      if (card.status == "doing") ++facts.doing;
      if (card.status == "up-next") ++facts.ready;
      // Both the card's own mark and the reason reader must agree before a done card counts as
      // unverifiable.
      if (card.status == "done" && unverifiable_mark_set(card) &&
          course::completion_unverifiable_reason(card))
        ++facts.unverifiable;
    }
}

ProjectHealthView health_view_of(const HealthFacts& facts) {
  ProjectHealthView view;
  view.armed = facts.armed;
  const std::uint64_t stalled = facts.stalled();
  if (facts.board_unreadable)
    view.findings.emplace_back(
        "This project's board could not be read, so what still needs doing is unknown.");
  if (facts.conflicted > 0)
    view.findings.push_back(fmt::format(
        "{} card(s) cannot land their work because the branch conflicts.", facts.conflicted));
  if (facts.unverifiable > 0)
    view.findings.push_back(fmt::format(
        "{} card(s) finished with no record of where the work was written.", facts.unverifiable));
  if (stalled > 0)
    view.findings.push_back(
        fmt::format("{} card(s) are marked in progress with nothing running.", stalled));
  if (facts.queued_steps > 0)
    view.findings.push_back(
        fmt::format("{} queued step(s) are waiting to start.", facts.queued_steps));
  if (facts.limit_latched) view.findings.emplace_back("A provider usage limit paused this run.");

  // The first matching rule wins, so the order matters. With one turn running and two conflicts
  // the finding is listed but the action is "nothing". An armed, quiet project with an
  // unverifiable card also gets "nothing", because that rule stands before "heal".
  const bool quiet = !facts.paused && !facts.mid_run && !facts.stopping && !facts.limit_latched;
  if (facts.running > 0)
    view.action = "nothing";
  else if (facts.board_unreadable)
    view.action = facts.armed && quiet ? "nothing" : "unreadable";
  else if (facts.unverifiable > 0 && facts.armed && quiet)
    view.action = "nothing";
  else if (facts.conflicted > 0 || facts.unverifiable > 0 || stalled > 0)
    view.action = "heal";
  else if (facts.queued_steps > 0 || facts.limit_latched)
    view.action = "resume";
  else if (facts.ready > 0)
    view.action = "continue";
  else
    view.action = "nothing";
  return view;
}

rt::Task<Result<ProjectHealthView>> project_health_read(
    std::shared_ptr<const db::PoolRegistry> registry, std::shared_ptr<agents::DispatcherMap> live,
    std::string project_id) {
  if (!is_canonical_project_id(project_id))
    co_return fail(ErrorKind::InvalidInput, std::string(kHealthBadProjectText));
  HealthFacts facts;
  std::string board_text;
  // Starting from a failure lets a null registry take the same unreadable-board path as a read
  // that failed.
  Result<std::string> blob = fail(ErrorKind::NotFound, "the database is not set up");
  if (registry) blob = co_await course::read_course_blob(registry, project_id);
  if (blob) {
    board_text = std::move(*blob);
  } else {
    QB_WARN(kTarget,
            "project health read: the board could not be read; reporting an unreadable      "
            "        health state with an explicit arming control rather than silently      "
            "        degrading to no findings and no action",
            {"project_id", project_id}, {"error", blob.error().message()});
    facts.board_unreadable = true;
  }
  count_board_cards(board_text, facts);
  if (live)
    live->with_existing(project_id, [&facts](agents::ActivePipeline& e) {
      facts.armed = e.operator_armed;
      facts.running = e.turns.size();
      facts.queued_steps = e.queue.size();
      facts.limit_latched = e.provider_limit_latch.has_value();
      facts.paused = e.blind_ui_pause.has_value();
      facts.mid_run = mid_run_active(e);
      facts.stopping = e.stop_race_guard;
      return 0;
    });
  ProjectHealthView view = health_view_of(facts);
  QB_INFO(kTarget, "project health read (INTENT-02): nothing was dispatched and nothing was armed",
          {"project_id", project_id}, {"action", view.action}, {"findings", view.findings.size()},
          {"armed", facts.armed}, {"conflicted_lanes", facts.conflicted},
          {"unverifiable_cards", facts.unverifiable}, {"stalled_cards", facts.stalled()},
          {"parked_hops", facts.queued_steps}, {"limit_latched", facts.limit_latched},
          {"ready_cards", facts.ready}, {"board_unreadable", facts.board_unreadable});
  co_return view;
}

}  // namespace qb::pipeline
