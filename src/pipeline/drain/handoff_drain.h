#pragma once
// The handoff drain: turns hops released from a project's handoff queue into
// new role turns, hop by hop and in order. Each hop runs through an ordered
// list of stages over the call's own state (the pause, the ceiling, its card,
// its tree, ...); a stage may park it back into the queue, hand it to the
// spend-ceiling hold, quarantine, hold or drop it. A hop that passes every
// stage is launched through the autonomous spawn permit and the admission.
// The drain never fails to its caller: every decision is a log line, an
// orchestration-state event, a durable snapshot write or a launched turn.
//
//   co_await spawn_drained_handoffs(env, project_id, std::move(hops));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "pipeline/drain/drain_probes.h"
#include "pipeline/drain/spend_ceiling.h"
#include "pipeline/role_turn_admission.h"
#include "util/error.h"
#include "util/rt/interval.h"
#include "util/rt/task.h"

namespace qb::pipeline::drain {

// The admission a launch waits for; start_role_turn_from_drain in the program.
using StartTurn = std::function<rt::Task<Result<std::string>>(RoleTurnRequest)>;
// The lane-integration flush after a drain that launched nothing.
using LaneFlush = std::function<rt::Task<void>(std::string project_id, std::string trigger)>;
// The dispatcher's bounds over a live entry: the queued hops they release
// (taken out of the queue, in release order).
using DispatchBounds = std::function<std::vector<agents::QueuedHandoff>(
    agents::ActivePipeline& entry, const ReadinessSnapshot& readiness)>;
// A cancel of a started session whose registration failed.
using EndTurn = std::function<rt::Task<void>(std::string session_id)>;

// The verification-view held bound over a card whose view was refused: true
// when it confirmed a repair (the writer's hop is queued).
using HeldViewBound = std::function<rt::Task<bool>(std::string project_id, std::string card_id)>;
// Drives the queue once more for the cards repaired during one drain call.
using RepairDrain =
    std::function<rt::Task<void>(std::string project_id, std::vector<std::string> card_ids)>;
// The phase gate's terminal pause in place of a fix request whose Lead turn
// could not start.
using FixRequestFallback = std::function<rt::Task<void>(std::string project_id, std::string reason)>;

// The source of the Lead hops that carry a phase gate's fix request.
inline constexpr std::string_view kPhaseVerifySource = "phase-verify";

// How a design-check fallback timer ended: it ran the held check text-only,
// or found the hold taken or superseded and did nothing.
struct DesignCheckTimerOutcome {
  std::string project_id;
  std::uint64_t generation = 0;
  bool fell_back = false;
};
using DesignCheckTimerDone = std::function<void(const DesignCheckTimerOutcome&)>;

struct DrainEnv {
  DrainContext ctx;
  std::shared_ptr<agents::AgentState> agents;
  StartTurn start;
  LaneFlush flush;
  DispatchBounds bounds;
  EndTurn end_turn;
  // The design-check fallback timer's clock, and who is told when a timer
  // has finished (after the drain it ran); none in the program.
  std::shared_ptr<rt::Clock> clock = rt::Clock::steady();
  DesignCheckTimerDone timer_done;
  // Owned by the view repair and the phase gate; none until they land: a
  // refused view then confirms no repair, and a fix request's failed Lead
  // start only fails like any other start.
  HeldViewBound held_bound;
  RepairDrain repair;
  FixRequestFallback fix_request_fallback;
};

// The program's environment: the real admission, bounds that release what
// is ready, no lane flush yet, the session cancel.
DrainEnv default_drain_env(std::shared_ptr<const ManagedState> app,
                           std::shared_ptr<agents::AgentState> agents);

rt::Task<void> spawn_drained_handoffs(DrainEnv env, std::string project_id,
                                      std::vector<DrainedHop> hops);
// `fallback` only from the design-check fallback timer: a design check then
// launches as a text-only check instead of signalling the renderer.
rt::Task<void> spawn_drained_handoffs_impl(DrainEnv env, std::string project_id,
                                           std::vector<DrainedHop> hops, bool fallback);

// Puts the hop at the back of the live queue, durably; a failed write leaves
// the entry as it was and fails with "park card-blocked handoff snapshot write
// failed; live pipeline restored: <error>".
rt::Task<Result<void>> park_drained_hop(DrainContext ctx, std::string project_id, DrainedHop hop);

// Removes the role's live turns (and their sessions' bookkeeping), applies
// the bounds and writes the snapshot; the hops the bounds released, or "complete
// role snapshot write failed; live pipeline restored: <error>".
rt::Task<Result<std::vector<DrainedHop>>> complete_role_in_pipeline(DrainEnv env,
                                                                    std::string project_id,
                                                                    RoleId role);

// The lane the hop's launch took, given back when the turn did not start.
struct UnstartedLane {
  std::string project_id;
  std::optional<std::string> card_id;
  bool isolated = false;
};
rt::Task<void> release_unstarted_lane(DrainContext ctx, UnstartedLane lane);
rt::Task<void> release_and_park_unstarted_hop(DrainContext ctx, UnstartedLane lane, DrainedHop hop);

// Live sessions and those being torn down.
std::set<std::string> live_session_ids(agents::AgentState& agents);

// The distinct (target role, card) pairs of the live queue, in queue order.
std::vector<std::pair<RoleId, std::optional<std::string>>> queued_hop_targets(
    agents::DispatcherMap& live, const std::string& project_id);
// Card answers for the pairs' cards (dependencies landed), role answers for
// the cardless pairs' roles; an unreadable board answers ready.
rt::Task<ReadinessSnapshot> card_dispatch_ready(
    DrainContext ctx, std::string project_id,
    std::vector<std::pair<RoleId, std::optional<std::string>>> pairs);
// Releases, in queue order, every queued hop whose readiness holds nowhere.
std::vector<agents::QueuedHandoff> release_ready_hops(agents::ActivePipeline& entry,
                                                      const ReadinessSnapshot& readiness);
// No entry, or no running turn.
bool project_pipeline_idle(agents::DispatcherMap& live, const std::string& project_id);

// The Lead's block of existing phase keys and the team roster; none for
// other roles and whenever the board cannot be read.
rt::Task<std::optional<std::string>> compose_phase_key_block(std::shared_ptr<const ManagedState> app,
                                                             std::string project_id, RoleId role);
// The roster part of the block from a role-order text; none when it is not
// a non-empty array of seat keys.
std::optional<std::string> team_roster_text(std::string_view role_order_json);

// The admission with the drain's options: no images, the identity scaffold allowed.
rt::Task<Result<std::string>> start_role_turn_from_drain(
    std::string prompt, std::optional<std::string> working_directory_override,
    std::optional<std::string> bound_card_id, std::optional<VerificationView> view, RoleId role,
    std::shared_ptr<const ManagedState> app, std::shared_ptr<agents::AgentState> agents,
    std::string project_id);

// The process-wide claims of the verdict turns a phase gate waits on.
inline constexpr std::size_t kPhaseVerifyClaimCap = 64;
class PhaseVerifyClaims {
 public:
  static PhaseVerifyClaims& process();
  // Prunes claims of sessions not in `live`, then claims; false when refused at the cap.
  bool claim(const std::string& session_id, SnapshotPhaseVerifyClaim claim,
             const std::set<std::string>& live);
  void remove(const std::string& session_id);
  std::optional<SnapshotPhaseVerifyClaim> find(const std::string& session_id);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, SnapshotPhaseVerifyClaim> claims_;
};

}  // namespace qb::pipeline::drain
