/*
 * Ends, registers, rolls back and parks role turns in a project's live pipeline, keeping the
 * in-memory entry, the run record and the stored snapshot in step. Ending a turn takes the
 * project's lock, passes the fence, removes the session and lets the dispatch bounds release
 * queued hops in one transition. Released hops are started only after that lock is dropped, on a
 * detached task. A cancel arrives through make_pipeline_turn_end and a normal turn end through
 * drain_at_turn_end, and both meet in end_turn_in_pipeline. The last functions bind these steps
 * and the loop state to the callbacks of a TurnEndPipeline placed in the application state.
 */
#include "pipeline/turn_end.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/role_outputs.h"
#include "agents/turn/turn_end_pipeline.h"
#include "log/log.h"
#include "pipeline/loop_state.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/snapshot_store.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::dispatcher";

// Asks each live entry whether one of its running turns has this session, and answers with the
// first project that says yes. No lock of the project is taken here, so end_turn_in_pipeline does
// its own checks under the lock.
std::optional<std::string> project_running(agents::DispatcherMap& live,
                                           const std::string& session_id) {
  for (auto& found : live.visit_all(
           [&](const std::string& id,
               const agents::ActivePipeline& e) -> std::optional<std::string> {
             const bool runs = std::ranges::any_of(e.turns, [&](const agents::RunningRoleTurn& t) {
               return t.session_id == session_id;
             });
             return runs ? std::optional<std::string>(id) : std::nullopt;
           }))
    if (found) return found;
  return std::nullopt;
}

// Erasing an absent session does nothing, so this also works for a turn that has already left. The
// no-downstream and stop-notice sets are not touched here; drain_at_turn_end reads and clears
// them.
void forget_session(agents::ActivePipeline& e, const std::string& session_id) {
  e.marked_sessions.erase(session_id);
  e.router_sessions.erase(session_id);
  e.router_session_notes.erase(session_id);
  e.bounced_sessions.erase(session_id);
  e.stored_asks.erase(session_id);
  std::erase_if(e.turns,
                [&](const agents::RunningRoleTurn& t) { return t.session_id == session_id; });
}

// Stays at 4294967295 once there, where a plain increment would wrap the count to 0.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace

// Decides from the run record alone and changes nothing, so it has to run under the same lock as
// the change it protects. A project without a record passes. Example: with current generation 7, a
// session registered under 7 passes, one under 6 is stale, and one not registered is unknown.
Result<void> fence_turn_callback(PipelineSnapshotCoordinator& coordinator,
                                 const std::string& project_id, const std::string& session_id) {
  auto record = coordinator.run_record(project_id);
  if (!record) return {};
  // Tested before the current generation, so a stopped project refuses its callbacks whatever
  // generation the session has.
  if (record->stopped_at_generation)
    return fail(ErrorKind::Conflict,
                fmt::format("pipeline callback rejected: project {} stopped at generation {}",
                            project_id, *record->stopped_at_generation));
  // With no run open there is no generation to compare the session with.
  if (!record->current_generation) return {};
  auto it = record->sessions.find(session_id);
  if (it == record->sessions.end())
    return fail(ErrorKind::Conflict,
                fmt::format("pipeline callback rejected: unknown session {} for active generation {}",
                            session_id, *record->current_generation));
  if (it->second != *record->current_generation)
    return fail(ErrorKind::Conflict,
                fmt::format("pipeline callback rejected: session {} belongs to stale generation {}",
                            session_id, it->second));
  return {};
}

rt::Task<TurnEndOutcome> end_cancelled_turn(drain::DrainEnv env, std::string session_id) {
  std::optional<std::string> project_id = project_running(*env.ctx.services.live, session_id);
  // The empty project_id tells end_and_drain that there is nothing to drain.
  if (!project_id) co_return TurnEndOutcome{};
  co_return co_await end_turn_in_pipeline(std::move(env), std::move(*project_id),
                                          std::move(session_id), drain::ReadinessSnapshot{});
}

rt::Task<TurnEndOutcome> end_turn_in_pipeline(drain::DrainEnv env, std::string project_id,
                                              std::string session_id,
                                              drain::ReadinessSnapshot readiness) {
  const PipelineServices& services = env.ctx.services;
  TurnEndOutcome outcome;
  // Set before the fence, so a refused end still names its project and the caller can go on to the
  // drain.
  outcome.project_id = project_id;
  {
    // The guard lives only in this block, so the lock is gone before the error is logged and
    // before the caller starts any hop.
    auto guard = co_await snapshot_coordinator_lock(services.coordinator, project_id);
    if (auto fenced = fence_turn_callback(*services.coordinator, project_id, session_id);
        !fenced) {
      outcome.rejected = fenced.error().message();
    } else if (services.live->holds(project_id)) {
      // Shared because the change is moved into the transition, yet the hops it releases are read
      // here afterwards.
      auto released = std::make_shared<std::vector<agents::QueuedHandoff>>();
      PipelineChange<Unit> change = [session_id, bounds = env.bounds, released,
                                     readiness](agents::ActivePipeline& e) -> Result<Unit> {
        // The session goes first, so the bounds judge an entry in which the ended turn no longer
        // runs.
        forget_session(e, session_id);
        // Without bounds the turn is still removed, but no hop is released.
        if (bounds) *released = bounds(e, readiness);
        return Unit{};
      };
      auto ended = co_await apply_pipeline_transition<Unit>(
          services.coordinator, services.live, project_id, "end role turn", std::move(change));
      // The change may have filled the released list before the write failed, so the list is
      // handed out only on success. Otherwise hops would start from a change that was not kept.
      if (!ended) {
        outcome.rejected = ended.error().message();
      } else {
        // Each keeps its dispatch extras (its claim, gate and lane need).
        for (auto& hop : *released) outcome.released.push_back(std::move(hop));
        // Done only after a successful transition. While the same generation stays active, a
        // second end of this session is then refused by the fence as unknown.
        if (services.coordinator->run_record(project_id))
          services.coordinator->with_run_record(
              project_id, [&](PipelineRunRecord& r) { r.sessions.erase(session_id); });
      }
    }
  }
  if (outcome.rejected)
    QB_ERROR(kTarget, std::string(kTurnEndRejectedLine), {"session_id", session_id},
             {"project_id", project_id}, {"error", *outcome.rejected});
  co_return outcome;
}

namespace {

rt::Task<void> end_and_drain(drain::DrainEnv env, std::string session_id) {
  // env is copied here because the drain below still needs it.
  TurnEndOutcome outcome = co_await end_cancelled_turn(env, std::move(session_id));
  // No pipeline ran the turn: nothing to end and no drain.
  if (!outcome.project_id) co_return;
  // Started once every lock is released (also with nothing released, after
  // a refusal), and not awaited: the cancel's answer does not wait for the
  // turns the drain launches.
  std::string project_id = *outcome.project_id;
  rt::spawn_detached("cancelled turn drain",
                     drain::spawn_drained_handoffs(std::move(env), std::move(project_id),
                                                   std::move(outcome.released)));
}

}  // namespace

std::shared_ptr<agents::PipelineTurnEnd> make_pipeline_turn_end(PipelineServices services,
                                                                 MakeDrainEnv make_env) {
  auto ender = std::make_shared<agents::PipelineTurnEnd>();
  // A plain lambda and not a coroutine: it returns the task of end_and_drain, whose parameters own
  // the environment and the session id. The task therefore does not depend on the lambda's
  // captures staying alive.
  ender->end = [services, make_env](std::shared_ptr<agents::AgentState> agents,
                                    std::shared_ptr<const ManagedState> app,
                                    std::string session_id) -> rt::Task<void> {
    drain::DrainEnv env = make_env(std::move(app), std::move(agents));
    // Replaces whatever services make_env filled in, so the end and the drain both work on the
    // services given to make_pipeline_turn_end.
    env.ctx.services = services;
    return end_and_drain(std::move(env), std::move(session_id));
  };
  return ender;
}

// Takes no lock itself, so the caller has to hold the project's transition lock that persisting
// requires. On any error the turn stays in the live entry until the caller restores its saved copy
// through roll_back_pipeline_transition.
rt::Task<Result<void>> register_running_turn(PipelineServices services, std::string project_id,
                                             agents::RunningRoleTurn turn) {
  std::optional<PipelineSnapshotV1> snapshot;
  // Copied before the turn is moved into the entry, as the registration at the end needs it.
  const std::string session_id = turn.session_id;
  services.live->with_entry(project_id, [&](agents::ActivePipeline& e) {
    e.turns.push_back(std::move(turn));
    e.committed_dispatches = saturating_inc(e.committed_dispatches);
    // Captured in the same callback as the change, so the snapshot shows exactly the entry with
    // the new turn. The dereference below relies on this callback having run.
    snapshot = capture_pipeline_snapshot(e, {});
  });
  PipelineSnapshotV1 captured = std::move(*snapshot);
  auto written = co_await persist_pipeline_snapshot(services.coordinator, project_id,
                                                    std::move(captured));
  if (!written) co_return written;
  // Comes after the write, so a session whose turn was not stored never joins the generation.
  // Until it has joined, the fence refuses its callbacks as unknown while a generation is active.
  // A failure here leaves the row already written, which is why the roll-back writes the row again
  // and does not only restore memory.
  auto generation = register_pipeline_session(*services.coordinator, project_id, session_id);
  if (!generation) co_return std::unexpected(std::move(generation).error());
  co_return Result<void>{};
}

// Restores memory first and then makes the row follow it. An error means that the entry is already
// back but the row could not be written or deleted. Like the registration, it relies on the caller
// for the transition lock.
rt::Task<Result<void>> roll_back_pipeline_transition(PipelineServices services,
                                                     std::string project_id,
                                                     std::optional<agents::ActivePipeline> saved) {
  std::optional<PipelineSnapshotV1> snapshot;
  services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
    slot = std::move(saved);
    // Filled only when an entry remains, so the snapshot also decides below between writing the
    // row and deleting it.
    if (slot) snapshot = capture_pipeline_snapshot(*slot, {});
  });
  if (snapshot) {
    PipelineSnapshotV1 captured = std::move(*snapshot);
    auto written = co_await persist_pipeline_snapshot(services.coordinator, project_id,
                                                      std::move(captured));
    co_return written;
  }
  auto deleted = co_await delete_pipeline_snapshot(services.coordinator, project_id);
  co_return deleted;
}

// Adds the handoff to the entry's holds through a transition. Each park gets a fresh id, so
// parking the same handoff twice gives two separate holds.
rt::Task<Result<void>> park_cardless_verdict_handoff(PipelineServices services,
                                                     std::string project_id,
                                                     agents::QueuedHandoff handoff) {
  PipelineChange<Unit> change = [handoff = std::move(handoff)](
                                    agents::ActivePipeline& e) -> Result<Unit> {
    // The lambda is not mutable, so the handoff is copied into the hold and the captured one stays
    // intact.
    e.cardless_verdict_holds.push_back(agents::CardlessVerdictHold{new_uuid_v4(), handoff});
    return Unit{};
  };
  auto parked = co_await run_pipeline_transition<Unit>(services.coordinator, services.live,
                                                       project_id, "park cardless verdict handoff",
                                                       std::move(change));
  if (!parked) co_return std::unexpected(std::move(parked).error());
  co_return Result<void>{};
}

// The insert reports true only for a card not yet in the set, so latching the same card again
// changes nothing and logs nothing. Only the live entry is changed here; no snapshot is written.
void latch_verification_hold(agents::DispatcherMap& live, const std::string& project_id,
                             const std::string& card_id) {
  const bool fresh = live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    return e.verification_held.insert(card_id).second;
  });
  if (fresh)
    QB_WARN(kTarget, std::string(kVerificationLatchedLine), {"project_id", project_id},
            {"card_id", card_id});
}

void spawn_role_turns_detached(drain::DrainEnv env, std::string project_id,
                               std::vector<drain::DrainedHop> hops) {
  // A strand of its own: the caller's strand is never held by the drain,
  // and the drain reaches shared state only through the dispatcher's locks.
  rt::spawn_detached("spawn_role_turns_detached",
                     drain::spawn_drained_handoffs(std::move(env), std::move(project_id),
                                                   std::move(hops)));
}

// The order matters: readiness first, then the one-time session facts, then the durable end, and
// last the split of what was released. The facts tell the caller what happened, while the
// dispatched hops run on without being awaited.
rt::Task<agents::turn::TurnEndDrainFacts> drain_at_turn_end(drain::DrainEnv env,
                                                           std::string project_id,
                                                           std::string session_id,
                                                           std::optional<RoleId> role) {
  agents::turn::TurnEndDrainFacts facts;
  auto live = env.ctx.services.live;
  // Without a live map the facts keep their defaults, and the role is not reported done either.
  if (!live) co_return facts;
  // The readiness of what waits in the queue, read before the bounds.
  auto pairs = drain::queued_hop_targets(*live, project_id);
  // Awaited before end_turn_in_pipeline takes the project's lock, so that lock is not held while
  // readiness is worked out.
  drain::ReadinessSnapshot readiness =
      co_await drain::card_dispatch_ready(env.ctx, project_id, std::move(pairs));
  (void)live->with_existing(project_id, [&](agents::ActivePipeline& e) {
    // Erasing both reads and clears the mark, so a later drain of the same session sees false.
    // This happens before the end, so the facts are kept even when the end is refused.
    facts.no_downstream_member = e.no_downstream_sessions.erase(session_id) > 0;
    facts.stop_notice_due = e.stop_notice_sessions.erase(session_id) > 0;
    return 0;
  });
  std::vector<drain::DrainedHop> released;
  if (live->holds(project_id)) {
    TurnEndOutcome ended =
        co_await end_turn_in_pipeline(env, project_id, session_id, std::move(readiness));
    released = std::move(ended.released);
  }
  // Reported whether or not the end was refused; without a role nothing is emitted.
  if (role) agents::emit_orchestration_state(project_id, *role, agents::OrchestrationStatus::Done);
  // Taken before the split, so a held plan hop counts as drained. With a single LeadPlan hop
  // released, nothing_drained is false and plan_hop_held is true. A refused end releases nothing
  // and gives true.
  facts.nothing_drained = released.empty();

  // The Lead's plan hop waits at the materialization barrier; the others go.
  std::vector<drain::DrainedHop> held;
  std::vector<drain::DrainedHop> dispatched;
  for (auto& hop : released)
    (hop.trigger_rule_id == HandoffRuleId::LeadPlan ? held : dispatched).push_back(std::move(hop));
  if (!held.empty()) {
    facts.plan_hop_held = true;
    live->with_entry(project_id, [&](agents::ActivePipeline& e) {
      // Appends, so hops already waiting at the barrier stay ahead of the new ones.
      for (auto& hop : held) e.barrier_held_hops.push_back(std::move(hop));
    });
    // The timeout is only reported here; this function starts no timer, and the caller learns of
    // the hold through plan_hop_held.
    QB_INFO(kTarget, std::string(kPlanBarrierHeldLine), {"project_id", project_id},
            {"timeout_ms", kPlanBarrierTimeoutMs});
  }
  if (!dispatched.empty()) spawn_role_turns_detached(env, project_id, std::move(dispatched));
  co_return facts;
}

// Each callback looks its state up in the app when called, not when bound, so state added later is
// still found.
void bind_turn_end_state(agents::turn::TurnEndPipeline& pipeline) {
  pipeline.store_output = [](const ManagedState& app, const std::string& project_id,
                             const RoleId& role, const std::optional<std::string>& card_id,
                             std::string_view output, const events::ResultSubtype& outcome) {
    if (auto stores = app.get<agents::RoleOutputStores>())
      agents::store_role_output(*stores, project_id, role, card_id, output, outcome);
  };
  pipeline.take_output = [](const ManagedState& app, const std::string& project_id,
                            const RoleId& role, const std::optional<std::string>& card_id)
      -> std::optional<agents::turn::TakenRoleOutput> {
    auto stores = app.get<agents::RoleOutputStores>();
    if (!stores) return std::nullopt;
    auto taken = agents::take_role_output(*stores, project_id, role, card_id);
    // Missing stores and a missing output look the same to the caller.
    if (!taken) return std::nullopt;
    return agents::turn::TakenRoleOutput{std::move(taken->text), std::move(taken->outcome)};
  };
  pipeline.reset_review_loop = [](const ManagedState& app, const std::string& project_id) {
    if (auto live = app.get<agents::DispatcherMap>()) reset_review_loop(*live, project_id);
  };
  pipeline.reset_test_loop = [](const ManagedState& app, const std::string& project_id) {
    if (auto live = app.get<agents::DispatcherMap>()) reset_test_loop(*live, project_id);
  };
  pipeline.escalation_held = [](const ManagedState& app, const std::string& project_id) {
    auto live = app.get<agents::DispatcherMap>();
    // Without a live map no hold is reported.
    return live && escalation_hold_armed(*live, project_id);
  };
}

void register_turn_end_pipeline(ManagedState& state, std::shared_ptr<agents::AgentState> agents) {
  auto pipeline = std::make_shared<agents::turn::TurnEndPipeline>();
  bind_turn_end_state(*pipeline);
  // The callbacks end up in the application state, and a strong pointer there would keep the agent
  // state alive as long as they exist. Once it is gone, lock() gives null and default_drain_env
  // receives that null.
  std::weak_ptr<agents::AgentState> weak = agents;
  // Returns at once with the hops on a detached task, while start_hops below gives its caller the
  // drain's task to await.
  pipeline->dispatch_detached = [weak](std::shared_ptr<const ManagedState> app,
                                       std::string project_id,
                                       std::vector<agents::QueuedHandoff> hops) {
    spawn_role_turns_detached(drain::default_drain_env(std::move(app), weak.lock()),
                              std::move(project_id), std::move(hops));
  };
  pipeline->start_hops = [weak](std::shared_ptr<const ManagedState> app, std::string project_id,
                                std::vector<agents::QueuedHandoff> hops) -> rt::Task<void> {
    return drain::spawn_drained_handoffs(drain::default_drain_env(std::move(app), weak.lock()),
                                         std::move(project_id), std::move(hops));
  };
  pipeline->drain = [weak](std::shared_ptr<const ManagedState> app, std::string project_id,
                           std::string session_id,
                           std::optional<RoleId> role) -> rt::Task<agents::turn::TurnEndDrainFacts> {
    return drain_at_turn_end(drain::default_drain_env(std::move(app), weak.lock()),
                             std::move(project_id), std::move(session_id), std::move(role));
  };
  // Put in place only after all callbacks are set, so whoever finds the pipeline in the state
  // finds them bound.
  state.put(pipeline);
}

}  // namespace qb::pipeline
