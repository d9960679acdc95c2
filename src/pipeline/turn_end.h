#pragma once
// Durable changes of a live pipeline around one role turn: the end of a
// cancelled turn, the registration of a dispatched one, the roll-back of a
// kept entry, the park of a hop whose verdict has no card, and the latch on
// a card whose review leg cannot go on. Each that writes the snapshot puts
// the entry back when the write fails, so memory never runs ahead of disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/pipeline_turn_end.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/dispatcher_map.h"
#include "pipeline/drain/handoff_drain.h"
#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::string_view kTurnEndRejectedLine =
    "legacy turn-end readout rejected an uncommitted drain";
inline constexpr std::string_view kVerificationLatchedLine =
    "verification-held: LATCHED this card - its review leg refused on a condition that cannot "
    "change without an operator, so the hop will not be re-released. Dependents stay withheld "
    "until the latch clears. Operator escape: Ask Lead to re-plan (the one action that wipes the "
    "whole latch set).";

inline constexpr std::string_view kPlanBarrierHeldLine =
    "Fix 2a: held post-plan Coder as a materialization barrier; awaiting renderer kick "
    "(course_advance_after_materialize) or fallback timer";
inline constexpr std::uint32_t kPlanBarrierTimeoutMs = 4000;

struct TurnEndOutcome {
  // The project whose live pipeline ran the turn; none when none did.
  std::optional<std::string> project_id;
  // Why the end was not made durable (the fence's or the write's text).
  std::optional<std::string> rejected;
  // What the dispatch bounds let go once the turn was out; none after a
  // refusal or a failed write.
  std::vector<drain::DrainedHop> released;
};

// The fence of a turn callback: a stopped project, an unknown session of
// the active generation or a session of another generation is refused.
Result<void> fence_turn_callback(PipelineSnapshotCoordinator& coordinator,
                                 const std::string& project_id, const std::string& session_id);

// Takes the turn of `session_id` out of the live pipeline running it, with
// every session-keyed mark, and passes the queue through the env's dispatch
// bounds (no readiness context), in one durable transition; a refused or
// failed one leaves the entry as it was and is logged at error level.
rt::Task<TurnEndOutcome> end_cancelled_turn(drain::DrainEnv env, std::string session_id);

// The same for a turn of `project_id` that ends at its teardown, with the
// readiness of what waits in the queue; a session no longer running still
// passes the queue through the bounds.
rt::Task<TurnEndOutcome> end_turn_in_pipeline(drain::DrainEnv env, std::string project_id,
                                              std::string session_id,
                                              drain::ReadinessSnapshot readiness);

// Hands the hops to the drain on a strand of its own and returns before the
// first of them is admitted; the drain's failures are its own.
void spawn_role_turns_detached(drain::DrainEnv env, std::string project_id,
                               std::vector<drain::DrainedHop> hops);

// Binds the seams over the program's own state: the role-output stores and
// the loop state of the live pipeline (each a no-op while the program has
// no such state).
void bind_turn_end_state(agents::turn::TurnEndPipeline& pipeline);

// The drain every project turn passes near its end: the session leaves the
// running turns and the no-downstream and stop-notice sets, the bounds run
// with the queue's readiness, the role is reported done, Lead plan hops are
// held at the materialization barrier and the other released hops are
// started detached.
rt::Task<agents::turn::TurnEndDrainFacts> drain_at_turn_end(drain::DrainEnv env,
                                                           std::string project_id,
                                                           std::string session_id,
                                                           std::optional<RoleId> role);

// Registers what a role turn's reader and teardown reach of the pipeline,
// over the program's own drain.
void register_turn_end_pipeline(ManagedState& state, std::shared_ptr<agents::AgentState> agents);

// The drain a cancel hands its released hops to, built from the cancel's
// application state and agent state.
using MakeDrainEnv = std::function<drain::DrainEnv(std::shared_ptr<const ManagedState> app,
                                                   std::shared_ptr<agents::AgentState> agents)>;

// The ender a cancel with the application's state calls: the durable end,
// then the project's queue drain started (not awaited) with what it released.
std::shared_ptr<agents::PipelineTurnEnd> make_pipeline_turn_end(PipelineServices services,
                                                                 MakeDrainEnv make_env);

// Appends the turn and counts the dispatch, then writes the snapshot; a
// failed write is returned for the caller's roll-back. Then the session
// joins the run's generation.
rt::Task<Result<void>> register_running_turn(PipelineServices services, std::string project_id,
                                             agents::RunningRoleTurn turn);

// Puts `saved` back (none: removes the entry) and writes what is left, or
// deletes the snapshot row when no entry is left.
rt::Task<Result<void>> roll_back_pipeline_transition(PipelineServices services,
                                                     std::string project_id,
                                                     std::optional<agents::ActivePipeline> saved);

rt::Task<Result<void>> park_cardless_verdict_handoff(PipelineServices services,
                                                     std::string project_id,
                                                     agents::QueuedHandoff handoff);

// Creates; warns the first time the card is latched.
void latch_verification_hold(agents::DispatcherMap& live, const std::string& project_id,
                             const std::string& card_id);

}  // namespace qb::pipeline
