/*
 * Pauses a pipeline run once its token tally reaches the project's ceiling, and counts autonomous
 * launches against a turn cap. A raise tests the active run's tally, stores the held hops in the
 * live entry and announces the breach; a reservation refuses a launch while that hold stands,
 * otherwise counts the turn and returns a permit. Both work under the project's coordinator lock
 * in the same order: change the live entry, write the snapshot, and put the entry back if the
 * write fails. A raise frees the lock after its write, while a permit keeps it until it is
 * committed, rolled back or destroyed.
 */
#include "pipeline/drain/spend_ceiling.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>
#include <limits>

#include "agents/claude_stdin.h"
#include "agents/orchestration/orchestration_state.h"
#include "board/dispatch_readers.h"
#include "board/ledger/planning_ledger.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/live_entry_revert.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/snapshot_store.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline::drain {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::spend_ceiling";

struct RunView {
  std::optional<SpendCeilingHold> hold;  // the active run's only
  std::uint64_t spent = 0;
  bool has_run = false;
};

// Filters the entry by run id, so a hold or tally left from an earlier run counts for nothing:
// with run r2 active and a tally of 900 stored for r1, `spent` is 0 and there is no hold.
RunView run_view(const agents::ActivePipeline& e) {
  RunView v;
  if (!e.active_run_id) return v;
  v.has_run = true;
  if (e.spend_ceiling_hold && e.spend_ceiling_hold->run_id == *e.active_run_id)
    v.hold = e.spend_ceiling_hold;
  if (e.spend_run_tally && e.spend_run_tally->first == *e.active_run_id)
    v.spent = e.spend_run_tally->second;
  return v;
}

// Stopped pauses dispatch just as Held does. Approved and Releasing let it go on, and are tested
// against the re-arm point instead.
bool holds_dispatch(SpendCeilingHoldState s) {
  return s == SpendCeilingHoldState::Held || s == SpendCeilingHoldState::Stopped;
}

}  // namespace

// Tests against the maximum less `b`, so the test itself cannot wrap. A wrapped re-arm point would
// be a small number and make an approved run due again at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// With a ceiling of 1000 and no hold, a run is due from 1000 spent. If it was held at 1200 and
// then approved, its re-arm point is 2200 and it is next due there. A ceiling of 0 switches both
// tests off, but a Held or Stopped hold stays due whatever the ceiling now is.
bool spend_ceiling_due(std::optional<SpendCeilingHoldState> hold, std::uint64_t spent,
                       std::uint64_t ceiling, std::uint64_t rearm_at) {
  if (!hold) return ceiling > 0 && spent >= ceiling;
  if (holds_dispatch(*hold)) return true;
  return ceiling > 0 && spent >= rearm_at;
}

std::string utc_now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // The floor to whole seconds keeps this between 0 and 999999999. The fraction is then printed
  // with 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 250000000 gives .250 and
  // 250001000 gives .250001.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", secs, fraction);
}

// Answers 0 when the app or its pool registry is absent, which spend_ceiling_due takes as no
// ceiling.
rt::Task<std::uint64_t> project_spend_ceiling(DrainContext ctx, std::string project_id) {
  if (!ctx.app) co_return 0;
  std::shared_ptr<const db::PoolRegistry> registry = ctx.app->get<db::PoolRegistry>();
  if (!registry) co_return 0;
  co_return co_await course::read_spend_ceiling_tokens(registry, std::move(project_id));
}

// Only asks; it raises nothing and does not take the coordinator lock. The view is a copy made
// before the ceiling is read, so the run may have moved on by the time of the answer;
// raise_spend_ceiling_hold tests again under the lock.
rt::Task<bool> spend_ceiling_pauses_autoadvance(DrainContext ctx, std::string project_id) {
  auto view = ctx.services.live->with_existing(
      project_id, [](agents::ActivePipeline& e) { return run_view(e); });
  if (!view || !view->has_run) co_return false;
  // Such a hold pauses whatever the ceiling is, so the answer comes without reading it.
  if (view->hold && holds_dispatch(view->hold->state)) co_return true;
  const std::uint64_t ceiling = co_await project_spend_ceiling(ctx, project_id);
  co_return spend_ceiling_due(view->hold ? std::optional(view->hold->state) : std::nullopt,
                              view->spent, ceiling, view->hold ? view->hold->rearm_at_tokens : 0);
}

// Best effort: without a pool the row is skipped, and the caller is not told of a failed append.
// Only a failure carrying the pool timeout text is logged.
rt::Task<void> append_system_ledger_row(DrainContext ctx, std::string project_id,
                                        std::string payload_json) {
  auto pool = db::app_pool(ctx.app);
  if (!pool) co_return;
  auto row = co_await ledger::planning_ledger_append(*pool, std::move(project_id), "system",
                                                     "system", std::move(payload_json));
  if (!row && row.error().message().find(db::kPoolTimeoutText) != std::string::npos)
    QB_WARN(kTarget, db::kPoolSaturationWarning, {"error", row.error().message()});
}

// Gives one of three outcomes: NoBreach with the caller's work handed back, HoldRaised once the
// hold is durable, or an error after the live entry was restored. The ceiling is the caller's
// earlier reading, but spend and hold state are read afresh under the lock.
rt::Task<RaiseOutcome> raise_spend_ceiling_hold(DrainContext ctx, std::string project_id,
                                                HeldHopWork work, std::uint64_t ceiling) {
  std::vector<RoleId> roles;
  std::vector<SnapshotSpendCeilingHandoff> converted;
  // The hops are read and converted, not moved, because `work` must still be whole if it goes back
  // in NoBreach.
  if (const auto* hops = std::get_if<std::vector<DrainedHop>>(&work)) {
    for (const auto& hop : *hops) {
      roles.push_back(hop_target_role(hop));
      converted.push_back(to_snapshot_handoff(hop));
    }
  } else if (const auto& role = std::get<BoundaryWork>(work).role) {
    roles.push_back(*role);
  }
  const bool boundary = std::holds_alternative<BoundaryWork>(work);

  auto coordinator = ctx.services.coordinator;
  // Held until the write has settled, so another transition taking this lock cannot slip between
  // the live change, its snapshot and a possible revert.
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  std::optional<agents::ActivePipeline> before;
  std::optional<agents::ActivePipeline> after;
  std::optional<PipelineSnapshotV1> snapshot;
  std::optional<HoldRaised> raised;
  ctx.services.live->change_keeping(project_id, before, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    const RunView view = run_view(e);
    if (!view.has_run) return;
    const auto state = view.hold ? std::optional(view.hold->state) : std::nullopt;
    if (!spend_ceiling_due(state, view.spent, ceiling, view.hold ? view.hold->rearm_at_tokens : 0))
      return;
    SpendCeilingHold hold;
    // No hold, or one already approved, starts a new breach with its own id. At 1200 spent under a
    // ceiling of 1000 it re-arms at 2200, a full ceiling beyond the present spend.
    if (!view.hold || view.hold->state == SpendCeilingHoldState::Approved) {
      hold.breach_id = agents::new_request_uuid();
      hold.run_id = *e.active_run_id;
      hold.spent_tokens = view.spent;
      hold.ceiling_tokens = ceiling;
      hold.rearm_at_tokens = saturating_add(view.spent, ceiling);
      hold.raised_at = utc_now_rfc3339();
      hold.state = SpendCeilingHoldState::Held;
      if (boundary)
        hold.work = SpendCeilingBoundary{};
      else
        hold.work = SpendCeilingParked{converted};
    } else if (view.hold->state == SpendCeilingHoldState::Releasing) {
      // A hold being released is left alone. `raised` stays empty, so the caller gets its work
      // back as NoBreach.
      return;
    } else {
      // A Held or Stopped hold keeps its breach id, state and raise time; only the figures are
      // refreshed. New hops go behind those already parked, or turn a boundary hold into a parked
      // one. A boundary call adds no hops and leaves the parked ones in place.
      hold = *view.hold;
      hold.spent_tokens = view.spent;
      hold.ceiling_tokens = ceiling;
      hold.rearm_at_tokens = saturating_add(view.spent, ceiling);
      if (!converted.empty()) {
        if (auto* parked = std::get_if<SpendCeilingParked>(&hold.work))
          parked->handoffs.insert(parked->handoffs.end(), converted.begin(), converted.end());
        else
          hold.work = SpendCeilingParked{converted};
      }
    }
    // Counts all hops parked under the hold, not just this call's. It has to be taken before
    // `hold` is moved into `raised`.
    const std::size_t count = std::holds_alternative<SpendCeilingParked>(hold.work)
                                  ? std::get<SpendCeilingParked>(hold.work).handoffs.size()
                                  : 0;
    e.spend_ceiling_hold = hold;
    raised = HoldRaised{std::move(hold), count};
    after = e;
    snapshot = capture_pipeline_snapshot(e, {});
  });
  if (!raised) {
    // Nothing changed; an entry created only to be looked at goes again.
    if (!before)
      ctx.services.live->with_slot(project_id, [](std::optional<agents::ActivePipeline>& slot) {
        // Removed only while still equal to an empty entry, so one that has been filled since is
        // kept.
        if (slot && *slot == agents::ActivePipeline{}) slot.reset();
      });
    co_return NoBreach{std::move(work)};
  }
  auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
  if (!written) {
    ctx.services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
      revert_transition(slot, before, *after);
    });
    co_return prefixed("spend ceiling hold snapshot write failed; live pipeline restored: ",
                       written.error());
  }
  // The ledger row and events follow only now, when the hold is durable and can no longer be
  // reverted here, and they do not keep other transitions waiting.
  guard.unlock();

  const auto& hold = raised->hold;
  QB_INFO(kTarget,
          "spend ceiling: run reached its ceiling — dispatch PAUSED, held work is durable and "
          "queryable, awaiting a continue or stop decision (SPEND-05)",
          {"project_id", project_id}, {"breach_id", hold.breach_id}, {"run_id", hold.run_id},
          {"spent_tokens", hold.spent_tokens}, {"ceiling_tokens", hold.ceiling_tokens},
          {"held_hops", raised->held_hops});
  boost::json::object row;
  row["kind"] = "spend_ceiling_reached";
  row["breach_id"] = hold.breach_id;
  row["run_id"] = hold.run_id;
  row["spent_tokens"] = hold.spent_tokens;
  row["ceiling_tokens"] = hold.ceiling_tokens;
  row["held_hops"] = raised->held_hops;
  co_await append_system_ledger_row(ctx, project_id, boost::json::serialize(row));
  // One event per hop, so a role targeted by two hops gets two. A boundary without a role sends
  // none.
  for (const auto& role : roles)
    agents::emit_orchestration_state(project_id, role, agents::OrchestrationStatus::Blocked,
                                     "spend-ceiling");
  boost::json::object payload;
  payload["projectId"] = project_id;
  payload["runId"] = hold.run_id;
  payload["breachId"] = hold.breach_id;
  payload["spentTokens"] = hold.spent_tokens;
  payload["ceilingTokens"] = hold.ceiling_tokens;
  payload["heldHops"] = raised->held_hops;
  if (auto sent = events::emit("spend-ceiling-reached", boost::json::serialize(payload)); !sent)
    QB_ERROR(kTarget,
             "spend ceiling: breach event emit FAILED; the hold STANDS and remains queryable "
             "through list_pending_spend_ceiling",
             {"project_id", project_id}, {"breach_id", hold.breach_id},
             {"error", sent.error().message()});
  co_return std::move(*raised);
}

// Tries to raise a boundary hold with no hops. True means a hold is committed, which includes a
// run already Held or Stopped. A failed commit answers false, so the caller carries on.
rt::Task<bool> spend_ceiling_early_arm(DrainContext ctx, std::string project_id) {
  const std::uint64_t ceiling = co_await project_spend_ceiling(ctx, project_id);
  HeldHopWork boundary = BoundaryWork{};
  auto outcome = co_await raise_spend_ceiling_hold(ctx, project_id, std::move(boundary), ceiling);
  if (const auto* raised = std::get_if<HoldRaised>(&outcome)) {
    QB_INFO(kTarget,
            "spend ceiling: continuation PAUSED at an early arm before anything drained; the hold "
            "is a Boundary breach awaiting a decision",
            {"project_id", project_id}, {"breach_id", raised->hold.breach_id});
    co_return true;
  }
  if (const auto* error = std::get_if<Error>(&outcome))
    QB_ERROR(kTarget,
             "spend ceiling: early-arm hold could not be committed; continuing the pass rather "
             "than pausing on a record nothing could later release (the enforcement still holds "
             "at the drain and permit chokes)",
             {"project_id", project_id}, {"error", error->message()});
  co_return false;
}

std::optional<std::string> reject_stopped_pipeline_callback(PipelineSnapshotCoordinator& coordinator,
                                                            const std::string& project_id) {
  auto run = coordinator.run_record(project_id);
  if (!run || !run->stopped_at_generation) return std::nullopt;
  return fmt::format("pipeline callback rejected: project {} stopped at generation {}", project_id,
                     *run->stopped_at_generation);
}

SpawnPermit::SpawnPermit(DrainContext ctx, std::string project_id, rt::AsyncMutex::Guard guard,
                         std::optional<agents::ActivePipeline> before,
                         agents::ActivePipeline after, std::uint32_t depth)
    : ctx_(std::move(ctx)),
      project_id_(std::move(project_id)),
      guard_(std::move(guard)),
      before_(std::move(before)),
      after_(std::move(after)),
      depth_(depth) {}

// A destructor cannot wait for a write, so only the live entry is taken back and the reservation's
// snapshot stays as written. After commit or rollback the guard no longer owns the lock, and
// nothing happens.
SpawnPermit::~SpawnPermit() {
  if (!guard_.owns_lock()) return;
  QB_WARN(kTarget,
          "autonomous spawn permit dropped without commit or rollback; taking its counted turn "
          "back in memory",
          {"project_id", project_id_}, {"depth", depth_});
  ctx_.services.live->with_slot(project_id_, [this](std::optional<agents::ActivePipeline>& slot) {
    revert_transition(slot, before_, after_);
  });
  guard_.unlock();
}

// The reservation has already written the counted turn, so giving up the lock is all that closes
// the permit.
void SpawnPermit::commit() { guard_.unlock(); }

namespace {

// Takes its arguments by value, so it does not depend on a permit destroyed during the writes.
rt::Task<void> rollback_permit(DrainContext ctx, std::string project_id,
                               std::optional<agents::ActivePipeline> before,
                               agents::ActivePipeline after) {
  std::optional<PipelineSnapshotV1> snapshot;
  ctx.services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
    revert_transition(slot, before, after);
    if (slot) snapshot = capture_pipeline_snapshot(*slot, {});
  });
  // The reservation's write is taken back by writing the restored entry, or,
  // for a project that had none, by deleting the row the reservation wrote:
  // left behind, a restart would bring back a run holding the counted turn.
  auto written = snapshot ? co_await persist_pipeline_snapshot(ctx.services.coordinator,
                                                               project_id, std::move(*snapshot))
                          : co_await delete_pipeline_snapshot(ctx.services.coordinator, project_id);
  if (!written)
    QB_WARN(kTarget,
            "autonomous spawn permit rollback: the restored entry could not be written; the "
            "snapshot may count one turn too many until the next transition",
            {"project_id", project_id}, {"error", written.error().message()});
}

}  // namespace

rt::Task<void> SpawnPermit::rollback() {
  if (!guard_.owns_lock()) co_return;
  // Moved out first: the permit may be destroyed while this waits.
  auto guard = std::move(guard_);
  // The members are copied into the call before it first waits, and afterwards only the local
  // guard is used. With the guard moved out, the destructor will not revert a second time.
  co_await rollback_permit(ctx_, project_id_, before_, after_);
  guard.unlock();
}

// Refuses in order: a stopped run, a standing hold, then the turn cap. It does not compare spend
// with the ceiling; raising a hold is left to raise_spend_ceiling_hold.
rt::Task<std::expected<SpawnPermit, PermitRefusal>> reserve_autonomous_spawn(
    DrainContext ctx, std::string project_id, std::uint32_t depth) {
  using Out = std::expected<SpawnPermit, PermitRefusal>;
  auto coordinator = ctx.services.coordinator;
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  if (auto stopped = reject_stopped_pipeline_callback(*coordinator, project_id))
    co_return Out(std::unexpect, PermitRefusal(*stopped));
  std::optional<agents::ActivePipeline> before;
  std::optional<PermitRefusal> refusal;
  std::optional<agents::ActivePipeline> after;
  std::optional<PipelineSnapshotV1> snapshot;
  ctx.services.live->change_keeping(project_id, before, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    const RunView view = run_view(e);
    if (view.hold && holds_dispatch(view.hold->state)) {
      const std::string reason = fmt::format(
          "spend ceiling reached ({} of {} tokens); awaiting a continue or stop decision",
          view.hold->spent_tokens, view.hold->ceiling_tokens);
      QB_INFO(kTarget,
              "spend ceiling: autonomous start REFUSED at the permit choke; no counter touched and "
              "no hold raised here (SPEND-05)",
              {"project_id", project_id}, {"depth", depth}, {"breach_id", view.hold->breach_id},
              {"reason", reason});
      refusal = SpendCeilingRefusal{view.hold->breach_id, reason};
      return;
    }
    // Depth 0 is neither counted nor capped, though its snapshot is still written.
    if (depth > 0) {
      // For a cap of N, an entry at N-1 passes and becomes N; an entry at N is refused unchanged.
      if (e.total_turns > kAutonomousTurnCap - 1) {
        refusal = TotalTurnsExceeded{e.total_turns, kAutonomousTurnCap};
        return;
      }
      e.total_turns += 1;
    }
    after = e;
    snapshot = capture_pipeline_snapshot(e, {});
  });
  if (refusal) {
    if (!before)
      ctx.services.live->with_slot(project_id, [](std::optional<agents::ActivePipeline>& slot) {
        if (slot && *slot == agents::ActivePipeline{}) slot.reset();
      });
    co_return Out(std::unexpect, std::move(*refusal));
  }
  auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
  if (!written) {
    ctx.services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
      revert_transition(slot, before, *after);
    });
    co_return Out(std::unexpect,
                  PermitRefusal(prefixed("autonomous spawn reservation snapshot write failed; live "
                                         "pipeline restored: ",
                                         written.error())
                                    .message()));
  }
  // The lock moves into the permit and outlives this call, so the caller must commit or roll back
  // before waiting on anything that takes the same project's lock.
  co_return Out(std::in_place, SpawnPermit(ctx, project_id, std::move(guard), std::move(before),
                                           std::move(*after), depth));
}

}  // namespace qb::pipeline::drain
