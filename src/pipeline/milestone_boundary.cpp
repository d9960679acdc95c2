/*
 * Decides from the board text whether the next unfinished phase opens a new milestone, and if so
 * whether the run waits for the user. The board check is pure and runs first, so the toggle and
 * the ledger are touched only at a boundary. Nothing here remembers an earlier pause: each pausing
 * call logs and tries to append a row again.
 */
#include "pipeline/milestone_boundary.h"

#include <algorithm>

#include "board/board_phases.h"
#include "board/course_model.h"
#include "board/dispatch_readers.h"
#include "board/ledger/planning_ledger.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::milestone_boundary";

// A missing or blank id gives an empty string, so phases without a milestone count as sharing one.
// " m2 " gives "m2".
std::string milestone_of(const course::CoursePhase& phase) {
  auto id = course::text_member(phase.other, "milestoneId");
  if (!id) return {};
  std::string_view v = *id;
  const auto first = v.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(v.substr(first, v.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

}  // namespace

bool at_milestone_boundary(std::string_view board_text) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return false;
  // The board size stands for "no unfinished phase". A phase without cards has nothing undone and
  // is passed over.
  std::size_t current = board->size();
  for (std::size_t i = 0; i < board->size(); ++i) {
    const auto& phase = (*board)[i];
    if (agents::phase_is_archived(phase.other)) continue;
    if (std::ranges::any_of(phase.cards, [](const auto& c) { return c.status != "done"; })) {
      current = i;
      break;
    }
  }
  if (current == board->size() || current == 0) return false;
  const auto& previous = (*board)[current - 1];
  const std::string milestone = milestone_of((*board)[current]);
  if (milestone_of(previous) == milestone) return false;
  // Matters for an archived predecessor: the search above skipped it without looking at its cards.
  if (std::ranges::any_of(previous.cards, [](const auto& c) { return c.status != "done"; }))
    return false;
  // One started card anywhere in the milestone, archived phases included, means it was already
  // entered. With m1 done and m2 all untouched the result is true; once an m2 card is "doing" it
  // is false.
  for (const auto& phase : *board) {
    if (milestone_of(phase) != milestone) continue;
    if (std::ranges::any_of(phase.cards, [](const auto& c) {
          return c.status == "doing" || c.status == "review" || c.status == "done";
        }))
      return false;
  }
  return true;
}

rt::Task<bool> milestone_boundary_pause(std::shared_ptr<const ManagedState> app,
                                        std::string project_id, std::string board_text) {
  if (!at_milestone_boundary(board_text)) co_return false;
  // Without a registry the toggle cannot be read, and the run pauses.
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  if (registry) {
    if (co_await course::read_milestone_boundary_autocontinue(registry, project_id))
      co_return false;
    if (auto pool = db::app_pool(*registry)) {
      // Best effort: the pause happens whether or not the row lands.
      (void)co_await ledger::planning_ledger_append(
          *pool, project_id, "milestone_transition", "system",
          R"({"kind":"boundary_pause","reason":"milestone_boundary_autocontinue_off"})");
    }
  }
  QB_INFO(kTarget,
          "milestone boundary: auto-advance PAUSED (continue-toggle off) — awaiting user "
          "review/UAT or a manual dispatch to cross into the next milestone",
          {"project_id", project_id});
  co_return true;
}

}  // namespace qb::pipeline
