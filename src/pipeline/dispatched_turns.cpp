/*
 * Books a started turn in the project's live pipeline entry and counts finished verdicts.
 * record_dispatched_turn takes the coordinator lock, refuses a stopped project, changes the entry
 * through a pipeline transition and only then registers the session. The turn it adds is what the
 * dispatch bounds later see as running. tally_turn_verdict is independent of that path and touches
 * only an entry that already keeps a tally.
 */
#include "pipeline/dispatched_turns.h"

#include <fmt/format.h>

#include <limits>

#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::dispatcher";

// Holds at the maximum instead of wrapping to 0, so a long-lived counter never seems to start
// again.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// Gives " c7 \n" as "c7", and none for a blank id, so a turn is never tied to a card without a
// name.
std::optional<std::string> trimmed_card(const std::optional<std::string>& card) {
  if (!card) return std::nullopt;
  const auto first = card->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = card->find_last_not_of(" \t\r\n");
  return card->substr(first, last - first + 1);
}

}  // namespace

// Both parameters are taken by value, so they live in the coroutine's frame across each co_await.
// A refusal comes back as an error result: Conflict for a stopped project or a reached cap,
// otherwise the error of the failed step.
rt::Task<Result<void>> record_dispatched_turn(PipelineServices services, DispatchRecord record) {
  // Whatever the outcome, the admission's writer reservation of this session
  // ends here: a recorded turn holds its tree as a running turn from then on,
  // and a refused one never runs as part of the pipeline. Released on every
  // exit, after the turn is in the live entry or the entry was put back.
  struct ReservationEnd {
    // Own copies of the ids, independent of the record. The object is declared before the lock
    // guard, so it is destroyed after it.
    std::shared_ptr<WriterReservations> writers;
    std::string project_id, session_id;
    ~ReservationEnd() {
      if (writers) writers->release_session(project_id, session_id);
    }
  } reservation_end{services.writers, record.project_id, record.session_id};
  auto coordinator = services.coordinator;
  // The guard lives until the coroutine ends, so the stop check, the change of the entry and the
  // registration all happen under it.
  auto guard = co_await snapshot_coordinator_lock(coordinator, record.project_id);
  if (auto run = coordinator->run_record(record.project_id); run && run->stopped_at_generation)
    co_return fail(ErrorKind::Conflict,
                   fmt::format("pipeline callback rejected: project {} stopped at generation {}",
                               record.project_id, *run->stopped_at_generation));
  const std::string project_id = record.project_id;
  // Holds its own copy of the record, so it does not lean on this function's locals.
  std::function<Result<Unit>(agents::ActivePipeline&)> change =
      [record](agents::ActivePipeline& e) -> Result<Unit> {
    // Depth above 0 marks a turn that another turn handed on. Only those count against the cap;
    // turns at depth 0 have their own counter.
    if (record.depth > 0) {
      // Refuses before anything in the entry has changed. At one below the cap the turn is
      // recorded and the counter reaches the cap; the next such turn is refused and the counter
      // stays there.
      if (e.total_turns >= kTotalTurnsCap) {
        QB_WARN(kTarget,
                "total_turns: aggregate cap reached — HALTING the autonomous dispatch + "
                "escalating (D-04, no auto-redispatch even in autonomous mode); turn NOT "
                "recorded, counter held at cap",
                {"project_id", record.project_id}, {"total_turns", e.total_turns},
                {"cap", kTotalTurnsCap}, {"depth", record.depth});
        return fail(ErrorKind::Conflict, fmt::format("TotalTurnsExceeded {{ current: {}, cap: {} }}",
                                                     e.total_turns, kTotalTurnsCap));
      }
      e.total_turns += 1;
      QB_INFO(kTarget, "total_turns: autonomous turn recorded (under aggregate cap)",
              {"project_id", record.project_id}, {"total_turns", e.total_turns},
              {"cap", kTotalTurnsCap}, {"depth", record.depth});
    } else {
      // Root turns are never refused here. The count only leads to a warning at each multiple of
      // the period, and the turn is recorded all the same.
      e.root_turns = saturating_inc(e.root_turns);
      if (e.root_turns % kRootTurnWarningPeriod == 0)
        QB_WARN(kTarget,
                fmt::format("root-turn odometer: this project has dispatched {} depth-0 turns,"
                            "                  which the total_turns ceiling does NOT see "
                            "(D-FTRS-02). Not a halt                  and not necessarily wrong - "
                            "a large board legitimately reaches this.                  If it "
                            "keeps climbing with no board progress, that is the runaway shape.",
                            e.root_turns),
                {"project_id", record.project_id}, {"root_turns", e.root_turns},
                {"total_turns", e.total_turns}, {"cap", kTotalTurnsCap});
    }
    // Recorded as not isolated, so a lead or coder turn counts as a writer in the dispatch bounds
    // even when parallel lanes are on. The role set holds the turn's own role, which is what the
    // dependency check there compares.
    e.turns.push_back(agents::RunningRoleTurn{.session_id = record.session_id,
                                              .role = record.role,
                                              .roles = {record.role},
                                              .card_id = trimmed_card(record.card_id),
                                              .depth = record.depth,
                                              .isolated = false,
                                              .working_dir = {}});
    // Counts root and handed-on turns alike, unlike the two counters above.
    e.committed_dispatches = saturating_inc(e.committed_dispatches);
    return Unit{};
  };
  auto recorded = co_await apply_pipeline_transition<Unit>(
      coordinator, services.live, project_id, "record dispatched turn", std::move(change));
  // Leaves before the registration, so a refused turn gets no session registered here.
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  auto generation = register_pipeline_session(*coordinator, project_id, record.session_id);
  if (!generation) co_return std::unexpected(std::move(generation).error());
  co_return Result<void>{};
}

// Does nothing for an entry without a tally. The total takes in each verdict and the indeterminate
// count is a part of it: one clear verdict and one indeterminate give 2 and 1.
void tally_turn_verdict(agents::DispatcherMap& live, const std::string& project_id,
                        bool indeterminate) {
  live.with_existing(project_id, [indeterminate](agents::ActivePipeline& e) {
    if (!e.verdict_tally) return false;
    e.verdict_tally->verdict_total = saturating_inc(e.verdict_tally->verdict_total);
    if (indeterminate)
      e.verdict_tally->verdict_indeterminate =
          saturating_inc(e.verdict_tally->verdict_indeterminate);
    return true;
  });
}

}  // namespace qb::pipeline
