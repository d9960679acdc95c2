/*
 * Stops a project in two stages: a transition under the project's lock resets the live entry and
 * deletes the durable snapshot, then the affected sessions are cancelled outside that lock. The
 * first stage can be rolled back if the deletion fails; the second cannot undo it, so cancel
 * failures are reported while the stop stands.
 */
#include "pipeline/pipeline_stop.h"

#include <fmt/format.h>

#include "log/log.h"
#include "pipeline/live_entry_revert.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::stop";
}

rt::Task<Result<std::vector<std::string>>> stop_transition(PipelineServices services,
                                                           std::string project_id) {
  auto coordinator = services.coordinator;
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  std::optional<agents::ActivePipeline> saved;
  agents::ActivePipeline after;
  std::vector<std::string> sessions;
  const bool live = services.live
                        ->with_existing(project_id,
                                        [&](agents::ActivePipeline& e) {
                                          ShortLockScope rank;
                                          // The copy and the session ids are taken before
                                          // reset_for_stop changes the entry. The ids are the only
                                          // list stop_pipeline has to cancel from.
                                          saved = e;
                                          for (const auto& turn : e.turns)
                                            sessions.push_back(turn.session_id);
                                          agents::reset_for_stop(e);
                                          after = e;
                                          return true;
                                        })
                        .value_or(false);
  // Runs after the callback has returned, since a short lock must not be held across an await.
  auto deleted = co_await delete_pipeline_snapshot(coordinator, project_id);
  if (live) {
    if (!deleted) {
      // The rollback still runs under the transition lock and gets the state from before and after
      // the reset. No session has been cancelled yet, so the turns are not lost.
      services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
        revert_transition(slot, saved, after);
      });
      co_return std::unexpected(
          prefixed("Stop snapshot delete failed; live pipeline restored: ", deleted.error()));
    }
    // Reached only once the snapshot is gone, so a rolled-back stop is not recorded.
    record_stop(*coordinator, project_id);
  } else {
    // With nothing live to restore, a failed deletion is only logged and the result is an empty
    // list.
    if (!deleted)
      QB_WARN(kTarget, "Stop with no live pipeline: durable snapshot delete failed",
              {"project_id", project_id}, {"error", deleted.error().message()});
    // A refused resume leaves evidence and no live entry; Stop must still clear
    // it, or no transition of the project could ever run again.
    clear_restore_evidence(*coordinator, project_id);
  }
  services.renderer->acknowledge(project_id, services.renderer->current_sequence());
  co_return sessions;
}

rt::Task<Result<std::uint64_t>> stop_pipeline(PipelineServices services, std::string project_id,
                                              CancelTurn cancel) {
  // The transition lock is released when this returns, so slow cancels do not block the project's
  // other transitions.
  auto stopped = co_await stop_transition(services, project_id);
  if (!stopped) co_return std::unexpected(std::move(stopped).error());
  std::vector<std::string> failures;
  // A session that fails twice is noted and the loop goes on, so one stuck turn does not keep the
  // others running. With three sessions and one such failure, the error says 1 of 3.
  for (const std::string& session_id : *stopped) {
    auto first = co_await cancel(session_id);
    if (first) continue;
    QB_WARN(kTarget, "stop_pipeline cleanup attempt failed; retrying once",
            {"session_id", session_id}, {"attempt", 1});
    auto second = co_await cancel(session_id);
    if (second) continue;
    failures.push_back(fmt::format("session {} failed to cancel after 2 attempts: {}", session_id,
                                   second.error().message()));
  }
  // Counts sessions that needed the retry as well; 0 when there was no live pipeline.
  if (failures.empty()) co_return static_cast<std::uint64_t>(stopped->size());
  co_return fail(
      ErrorKind::Internal,
      fmt::format("stop_pipeline: {} of {} role-turn(s) failed cleanup after bounded "
                  "retries ({}); durable Stop remains committed (project {}); snapshot "
                  "deletion remains committed",
                  failures.size(), stopped->size(), fmt::join(failures, "; "), project_id));
}

}  // namespace qb::pipeline
