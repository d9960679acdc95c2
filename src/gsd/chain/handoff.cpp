/*
 * Carries a chain on from a finished stage and stops a stage that is still under way. The handoff
 * runs the chain check and then either settles it or starts the decided stage with a token built
 * from that same check. The stop side works through marks on the current stage in the chain
 * record: the stop sets them, and a spawned task reads them again before it asks the stage host to
 * cancel the session. Marks change inside with_chain_record, and the host is called after it.
 */
#include "gsd/chain/handoff.h"

#include <fmt/format.h>

#include "core/managed_state.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/stage_host.h"
#include "gsd/chain/stage_start.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {
constexpr std::string_view kTarget = "gsd";
}

rt::Task<void> stage_handoff(std::shared_ptr<ChainRegistry> registry, CheckRequest request) {
  // Copied out first, because request is moved into the check while these values are still needed
  // to settle it or to start the next stage.
  const std::string project_id = request.project_id;
  const std::string folder = request.check_input;
  const std::uint64_t generation = request.step_generation;
  const std::uint64_t epoch = request.epoch;
  CheckOutcome outcome = co_await run_chain_check(registry, std::move(request), true);
  // step points into outcome, so outcome.step is moved away only on a path that returns without
  // touching step again.
  auto* step = std::get_if<DecidedStep>(&outcome.step.decision);
  if (!step || !outcome.autonomous) {
    (void)settle_chain_check(*registry, project_id, generation, std::move(outcome.step));
    co_return;
  }
  // A decided step can still be held back: a non-empty blocked_by_version settles the check with a
  // VersionMismatch stop in place of the step.
  if (!step->blocked_by_version.empty()) {
    StepOutcome stop{StopReason{stop::VersionMismatch{step->blocked_by_version}},
                     outcome.step.obligation_closed};
    (void)settle_chain_check(*registry, project_id, generation, std::move(stop));
    co_return;
  }
  auto factory = registry->services().stage_host_factory;
  std::shared_ptr<StageHost> host = factory ? factory() : nullptr;
  const std::string from = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    return r.current_stage ? r.current_stage->stage_id : std::string();
  });
  boost::json::object d;
  d["project_id"] = project_id;
  d["from_stage_id"] = from;
  chain_trace(*registry, "gsd_stage_handoff", std::move(d));
  // This path does not settle the check here; the token passes its generation, epoch and closed
  // obligation on to the start.
  StageStartRequest start{project_id,
                          folder,
                          step->command_line,
                          stage_meta_of(*step),
                          StartToken{generation, epoch, outcome.step.obligation_closed},
                          std::move(host),
                          step->milestone_state};
  (void)co_await start_gsd_stage(registry, std::move(start));
}

rt::Task<void> stage_stop_cancel(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                 std::string stage_id, std::string session_id) {
  const bool go = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!r.current_stage) return false;
    CurrentStage& stage = *r.current_stage;
    // A turn that has started is left to run unless a stop was requested: armed with turn_started
    // true and stop_requested false is not due, while the same marks with stop_requested true are.
    // A stage without a session id never matches.
    const bool due = stage.stage_id == stage_id && stage.session_id == session_id &&
                     !stage.outcome && stage.marks.stop_cancel_armed &&
                     (!stage.turn_started || stage.marks.stop_requested);
    // Marked before the host is called, so a second task for the same stage finds cancel_sent and
    // skips.
    if (due && !stage.marks.cancel_sent) {
      stage.marks.cancel_sent = true;
      return true;
    }
    // A late task of an earlier stage leaves the current stage's marks alone.
    if (!due && stage.stage_id == stage_id && !stage.marks.stop_requested)
      stage.marks.stop_cancel_armed = false;
    return false;
  });
  if (!go) {
    QB_INFO(kTarget, fmt::format("gsd stage: stop cancel skipped, the turn started first, the "
                                 "stage changed or the cancel was sent (project_id={}, "
                                 "stage_id={})",
                                 project_id, stage_id));
    co_return;
  }
  boost::json::object d;
  d["project_id"] = project_id;
  d["stage_id"] = stage_id;
  chain_trace(*registry, "gsd_stage_stop_cancel", std::move(d));
  auto factory = registry->services().stage_host_factory;
  if (std::shared_ptr<StageHost> host = factory ? factory() : nullptr)
    co_await host->cancel_stage_session(session_id);
}

void spawn_stage_stop_cancel(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                             std::string stage_id, std::string session_id) {
  auto cancel = stage_stop_cancel(registry, std::move(project_id), std::move(stage_id),
                                  std::move(session_id));
  (void)registry->spawn("gsd stage stop cancel", std::move(cancel));
}

rt::Task<bool> gsd_stage_stop_now(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                  std::string stage_id) {
  struct Applied {
    bool applies = false;
    std::string decision;
    std::optional<std::string> cancel_session;
  };
  Applied a = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    Applied out;
    auto* running = std::get_if<chain_state::Running>(&r.state);
    if (!running || !r.current_stage) return out;
    CurrentStage& stage = *r.current_stage;
    // A stage that already has an outcome, or whose delivery is unconfirmed, is refused before any
    // mark changes.
    if (stage.stage_id != stage_id || stage.outcome || stage.marks.delivery_unconfirmed) return out;
    out.applies = true;
    running->stop_requested = true;
    if (stage.marks.stop_requested) {
      out.decision = "already_stopping";
      return out;
    }
    // Both marks must be set before the cancel is spawned: stage_stop_cancel requires the first,
    // and the second lets it go ahead even when the turn has started.
    stage.marks.stop_cancel_armed = true;
    stage.marks.stop_requested = true;
    out.decision = "stopping";
    // With no session yet there is nothing to cancel, so the stop stays on the stage as
    // stop_pending. If a cancel was already sent, neither is done.
    if (!stage.marks.cancel_sent) {
      if (stage.session_id)
        out.cancel_session = *stage.session_id;
      else
        stage.marks.stop_pending = true;
    }
    return out;
  });
  if (!a.applies) co_return false;
  boost::json::object d;
  d["project_id"] = project_id;
  d["stage_id"] = stage_id;
  d["decision"] = a.decision;
  chain_trace(*registry, "gsd_stage_stop_now", std::move(d));
  publish_chain_snapshot(*registry, project_id);
  // The cancel is spawned, not awaited, so true means the stop was recorded, not that the session
  // has ended.
  if (a.cancel_session) spawn_stage_stop_cancel(registry, project_id, stage_id, *a.cancel_session);
  co_return true;
}

rt::Task<bool> gsd_stage_stop_now(std::shared_ptr<const ManagedState> app, std::string project_id,
                                  std::string stage_id) {
  auto registry = app ? app->get<ChainRegistry>() : nullptr;
  if (!registry) co_return false;
  co_return co_await gsd_stage_stop_now(std::move(registry), std::move(project_id),
                                        std::move(stage_id));
}

}  // namespace qb::gsd
