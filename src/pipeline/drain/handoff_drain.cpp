/*
 * Moves queued handoffs between a project's live pipeline entry and the drain that launches them,
 * and supplies the helpers a launched turn needs. Completing a role and parking a hop follow one
 * pattern: take the project's snapshot coordinator lock, change the live entry in a synchronous
 * callback, persist the captured snapshot, and revert the entry if the write fails. Completion
 * first collects the queued targets and awaits their readiness, because the callback that releases
 * hops cannot await. Released hops then go through a per-call state that passes the head gates
 * and, if they allow it, the drain loop. The default environment wires the turn starter, bounds,
 * flush and cancel functions into that path.
 */
#include "pipeline/drain/handoff_drain.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <deque>
#include <utility>

#include "agents/claude_stdin.h"
#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/project_reads.h"
#include "agents/prompts/role_prompt.h"
#include "agents/prompts/role_texts.h"
#include "agents/session_commands.h"
#include "board/blocked_flip.h"
#include "board/cold_brief.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "board/ledger/planning_ledger.h"
#include "board/ledger_queues.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "core/events/role_turn_event.h"
#include "core/project_files/planning_folder.h"
#include "core/role_id/seat_key.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/card_readiness.h"
#include "pipeline/dispatch_bounds.h"
#include "pipeline/drain/design_check_timer.h"
#include "pipeline/drain/drain_stages.h"
#include "pipeline/lane_flush.h"
#include "pipeline/live_entry_revert.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/snapshot_store.h"
#include "util/json/parse.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline::drain {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents";

}  // namespace

// Union of the registered sessions and those whose teardown count is above zero, so a session
// still being torn down counts as live. An id found in both appears once. PhaseVerifyClaims::claim
// takes a set of this kind and prunes whatever is missing from it.
std::set<std::string> live_session_ids(agents::AgentState& agents) {
  std::set<std::string> ids;
  for (auto& id : agents.sessions->ids()) ids.insert(std::move(id));
  std::lock_guard lock(agents.teardowns->mutex);
  for (const auto& [id, count] : agents.teardowns->by_session)
    if (count > 0) ids.insert(id);
  return ids;
}

// Answers each distinct role and card pair in the order it first appears, so readiness is asked
// once per pair. A queue of coder/A, coder/A, reviewer/A gives two pairs. The same role with no
// card is a separate pair from that role with a card. A project without a live entry gives an
// empty list.
std::vector<std::pair<RoleId, std::optional<std::string>>> queued_hop_targets(
    agents::DispatcherMap& live, const std::string& project_id) {
  return live
      .with_existing(project_id,
                     [](agents::ActivePipeline& e) {
                       ShortLockScope rank;
                       std::vector<std::pair<RoleId, std::optional<std::string>>> out;
                       for (const auto& hop : e.queue) {
                         std::pair<RoleId, std::optional<std::string>> pair{
                             hop_target_role(hop), hop.card_id};
                         if (std::find(out.begin(), out.end(), pair) == out.end())
                           out.push_back(std::move(pair));
                       }
                       return out;
                     })
      .value_or(std::vector<std::pair<RoleId, std::optional<std::string>>>{});
}

// Takes its arguments by value because the coroutine may suspend, and references to a caller's
// locals could dangle by then. The pairs are moved into queries in the same order.
rt::Task<ReadinessSnapshot> card_dispatch_ready(
    DrainContext ctx, std::string project_id,
    std::vector<std::pair<RoleId, std::optional<std::string>>> pairs) {
  std::vector<ReadinessQuery> queries;
  queries.reserve(pairs.size());
  for (auto& [role, card] : pairs) queries.push_back({std::move(role), std::move(card)});
  co_return co_await build_card_readiness_snapshot(std::move(ctx), std::move(project_id),
                                                   std::move(queries));
}

// Splits the queue in one pass and keeps the relative order on both sides. A hop leaves only if
// its target is ready and its card is not held for verification; a hop without a card cannot be
// held. With A ready, B not ready and C ready but held, A is returned and B, C stay. Released hops
// then exist only in the returned vector, so the caller must launch them or park them again.
std::vector<agents::QueuedHandoff> release_ready_hops(agents::ActivePipeline& entry,
                                                      const ReadinessSnapshot& readiness) {
  std::vector<agents::QueuedHandoff> released;
  std::deque<agents::QueuedHandoff> kept;
  for (auto& hop : entry.queue) {
    if (queued_hop_readiness(hop_target_role(hop), hop.card_id, readiness).ready &&
        !(hop.card_id && entry.verification_held.contains(*hop.card_id)))
      released.push_back(std::move(hop));
    else
      kept.push_back(std::move(hop));
  }
  // The old queue now holds moved-from elements, so it has to be replaced as a whole before
  // anything else reads the entry.
  entry.queue = std::move(kept);
  return released;
}

// Looks at running turns only: a project with queued hops but no turn is idle, and so is a project
// with no live entry.
bool project_pipeline_idle(agents::DispatcherMap& live, const std::string& project_id) {
  return live.with_existing(project_id, [](agents::ActivePipeline& e) { return e.turns.empty(); })
      .value_or(true);
}

// Appends the hop to the back of the project's queue and makes that durable. The coordinator guard
// stays held through the write and a possible revert, so no other holder of the same lock can work
// between the change and its outcome.
rt::Task<Result<void>> park_drained_hop(DrainContext ctx, std::string project_id, DrainedHop hop) {
  auto coordinator = ctx.services.coordinator;
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  std::optional<agents::ActivePipeline> before;
  std::optional<agents::ActivePipeline> after;
  std::optional<PipelineSnapshotV1> snapshot;
  // The queue time ages out a hop whose dependency never comes back; a hop
  // parked again keeps the time it first joined the queue.
  if (!hop.enqueued_at) hop.enqueued_at = std::chrono::system_clock::now();
  // The copy of the changed entry and the snapshot are both taken inside the callback, after the
  // push, so what is written and what the revert is given describe the same state.
  ctx.services.live->change_keeping(project_id, before, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    e.queue.push_back(std::move(hop));
    after = e;
    snapshot = capture_pipeline_snapshot(e, {});
  });
  auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
  if (!written) {
    // The revert is handed the states from before and after this change, not just the old one to
    // copy back over the slot.
    ctx.services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
      revert_transition(slot, before, *after);
    });
    co_return std::unexpected(prefixed(
        "park card-blocked handoff snapshot write failed; live pipeline restored: ",
        written.error()));
  }
  co_return Result<void>{};
}

rt::Task<void> release_unstarted_lane(DrainContext ctx, UnstartedLane lane) {
  // Every hop runs on the shared tree until lanes are cut for hops; a shared
  // tree has nothing to give back.
  if (!lane.isolated) co_return;
  QB_WARN(kTarget, "unstarted parallel lane could not be released",
          {"project_id", lane.project_id}, {"card_id", lane.card_id.value_or("")},
          {"error", lane.card_id ? "worktree lane state unavailable for unstarted release"
                                 : "unstarted lane has no bound card"});
  (void)ctx;
}

rt::Task<void> release_and_park_unstarted_hop(DrainContext ctx, UnstartedLane lane,
                                              DrainedHop hop) {
  // Copied before the lane is moved into the release call; both the parking and the error log
  // still need it.
  const std::string project_id = lane.project_id;
  co_await release_unstarted_lane(ctx, std::move(lane));
  // This task has no result to return, so a failed park shows up only in the log.
  auto parked = co_await park_drained_hop(ctx, project_id, std::move(hop));
  if (!parked)
    QB_ERROR(kTarget, "unstarted lane handoff was not durably parked", {"project_id", project_id},
             {"error", parked.error().message()});
}

// Ends every running turn of the role, forgets those sessions' bookkeeping, and returns the hops
// that env.bounds lets go. With coder turns s1 and s2 and reviewer turn s3, completing coder drops
// s1 and s2 and keeps s3. No live entry is a success with an empty list; only a failed snapshot
// write is an error.
rt::Task<Result<std::vector<DrainedHop>>> complete_role_in_pipeline(DrainEnv env,
                                                                    std::string project_id,
                                                                    RoleId role) {
  auto coordinator = env.ctx.services.coordinator;
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  if (!env.ctx.services.live->holds(project_id)) co_return std::vector<DrainedHop>{};
  // The readiness answer is read before the lock: a board read never runs under it.
  auto pairs = queued_hop_targets(*env.ctx.services.live, project_id);
  // The entry can disappear during this await even though it was checked above, which is why the
  // result of the change is tested again below.
  ReadinessSnapshot readiness = co_await card_dispatch_ready(env.ctx, project_id, pairs);
  std::optional<agents::ActivePipeline> before;
  std::optional<agents::ActivePipeline> after;
  std::optional<PipelineSnapshotV1> snapshot;
  std::vector<agents::QueuedHandoff> released;
  env.ctx.services.live->change_keeping(project_id, before, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    std::vector<agents::RunningRoleTurn> kept;
    // The session ids are gathered here because the turns carrying them are discarded before the
    // per-session records are erased.
    std::set<std::string> gone;
    for (auto& turn : e.turns) {
      if (turn.role == role)
        gone.insert(turn.session_id);
      else
        kept.push_back(std::move(turn));
    }
    e.turns = std::move(kept);
    for (const auto& id : gone) {
      e.marked_sessions.erase(id);
      e.router_sessions.erase(id);
      e.router_session_notes.erase(id);
      e.bounced_sessions.erase(id);
      e.stored_asks.erase(id);
      e.no_continuation_sessions.erase(id);
      e.disposition_bound_sessions.erase(id);
    }
    // Runs after the role's turns are removed, so the bounds judge the entry with those seats
    // already free. Without a bounds function the turns still end and no hop is released.
    if (env.bounds) released = env.bounds(e, readiness);
    after = e;
    snapshot = capture_pipeline_snapshot(e, {});
  });
  if (!before) {
    // The entry went while the board was read: nothing to complete.
    env.ctx.services.live->drop(project_id);
    co_return std::vector<DrainedHop>{};
  }
  auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
  // The released hops are returned only once the snapshot is written. On failure they are
  // discarded with this frame while the entry is reverted, so nothing is launched from a state
  // that was never persisted.
  if (!written) {
    env.ctx.services.live->with_slot(project_id, [&](std::optional<agents::ActivePipeline>& slot) {
      revert_transition(slot, before, *after);
    });
    co_return std::unexpected(prefixed(
        "complete role snapshot write failed; live pipeline restored: ", written.error()));
  }
  std::vector<DrainedHop> out;
  for (auto& hop : released) out.push_back(std::move(hop));
  co_return out;
}

// Builds the roster sentence for a prompt from a JSON array of seat keys. Text that does not
// parse, a non-array, an empty array or a single non-string element gives no roster at all rather
// than a partial one.
std::optional<std::string> team_roster_text(std::string_view role_order_json) {
  auto parsed = json::parse(role_order_json);
  if (!parsed || !parsed->is_array() || parsed->get_array().empty()) return std::nullopt;
  std::vector<std::string> roles;
  for (const auto& v : parsed->get_array()) {
    if (!v.is_string()) return std::nullopt;
    std::string key(v.get_string());
    // Only the part before the first colon names the role, so several seats collapse into one
    // word: ["lead", "coder:a", "coder:b"] lists "lead, coder" and reports reviewer, researcher,
    // designer and tester as missing.
    const auto colon = key.find(':');
    std::string word = colon == std::string::npos ? key : key.substr(0, colon);
    if (std::find(roles.begin(), roles.end(), word) == roles.end()) roles.push_back(word);
  }
  std::string text = fmt::format(
      "{} this project's team is exactly: {}. Tag tasks ONLY with '(role: ...)' values from this "
      "roster.",
      "TEAM ROSTER:", fmt::join(roles, ", "));
  std::vector<std::string> missing;
  // Only these five words can be reported missing. Another role, such as lead in the example, is
  // listed when present but never mentioned when absent.
  for (std::string_view r : {"coder", "reviewer", "researcher", "designer", "tester"})
    if (std::find(roles.begin(), roles.end(), r) == roles.end()) missing.emplace_back(r);
  if (!missing.empty())
    text += fmt::format(
        " {}{}. Do NOT create tasks tagged with those roles; give that work to a seated role "
        "instead (investigation and test-running both belong to the Coder when no dedicated seat "
        "exists), or leave it out. Any seat-occupancy guidance below that mentions a role not on "
        "this roster does not apply to this project.",
        "NOT on this team: ", fmt::join(missing, ", "));
  return text;
}

// Extra prompt text for planner roles; other roles get nothing. A missing database or a failed
// board read is logged and answered with no block, so the turn can go ahead without it. Both cases
// return before the role order is read, so they leave out the roster too.
rt::Task<std::optional<std::string>> compose_phase_key_block(std::shared_ptr<const ManagedState> app,
                                                             std::string project_id, RoleId role) {
  if (!agents::prompts::role_capability_flags(role).planner) co_return std::nullopt;
  std::shared_ptr<const db::PoolRegistry> registry =
      app ? app->get<db::PoolRegistry>() : nullptr;
  if (!registry || !db::app_pool(*registry)) {
    QB_WARN(kTarget,
            "phase-key block: DbInstances not registered; the Lead turn runs without the existing "
            "phase keys (its re-planned phases may append instead of updating in place)",
            {"project_id", project_id});
    co_return std::nullopt;
  }
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) {
    QB_WARN(kTarget,
            "phase-key block: course board read failed; the Lead turn runs without the existing "
            "phase keys",
            {"project_id", project_id}, {"error", board.error().message()});
    co_return std::nullopt;
  }
  std::optional<std::string> phases = course::format_board_phases(*board);
  std::optional<std::string> roster;
  // An unreadable role order costs only the roster; the phase text is still returned.
  if (auto order = co_await agents::read_role_order(app, project_id)) roster = team_roster_text(*order);
  if (phases && roster) co_return *phases + "\n\n" + *roster;
  if (phases) co_return phases;
  co_return roster;
}

rt::Task<Result<std::string>> start_role_turn_from_drain(
    std::string prompt, std::optional<std::string> working_directory_override,
    std::optional<std::string> bound_card_id, std::optional<VerificationView> view, RoleId role,
    std::shared_ptr<const ManagedState> app, std::shared_ptr<agents::AgentState> agents,
    std::string project_id) {
  // An explicit working directory wins over the verification view's tree. The view's tree is used
  // only when no override is given, and with neither the field stays empty for start_role_turn.
  RoleTurnRequest request;
  request.prompt = std::move(prompt);
  // A verdict turn works in the tree it must judge.
  request.working_directory_override =
      view && !working_directory_override ? std::optional(view->tree) : working_directory_override;
  request.bound_card_id = std::move(bound_card_id);
  request.role = std::move(role);
  request.app = std::move(app);
  request.agents = std::move(agents);
  request.project_id = std::move(project_id);
  request.allow_identity_scaffold = true;
  request.designer_check_turn = false;
  co_return co_await start_role_turn(std::move(request));
}

// One instance for the whole process; the language makes the first initialisation of a local
// static safe across threads.
PhaseVerifyClaims& PhaseVerifyClaims::process() {
  static PhaseVerifyClaims claims;
  return claims;
}

// Records which phase a session's verdict belongs to. Entries whose session is not in the given
// live set are pruned first, so dead sessions do not count against the cap. False means the claim
// was not stored.
bool PhaseVerifyClaims::claim(const std::string& session_id, SnapshotPhaseVerifyClaim claim,
                              const std::set<std::string>& live) {
  std::lock_guard lock(mutex_);
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (!live.contains(it->first)) {
      QB_WARN(kTarget,
              "phase-verify claim pruned: its session is neither live nor tearing down, so nothing "
              "can consume it (BLK-01)",
              {"session_id", it->first});
      // erase returns the next iterator, so the loop advances itself only when it keeps an entry.
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
  // The cap stops new sessions only. A session that already has an entry may replace its claim in
  // a full map, since that does not make the map grow.
  if (!claims_.contains(session_id) && claims_.size() >= kPhaseVerifyClaimCap) {
    QB_ERROR(kTarget,
             "phase-verify claim REFUSED: the map is at its cap and every entry belongs to a live "
             "session. This verdict will stamp a blank phase id rather than another turn's. A cap "
             "hit here means claims are leaking (BLK-01)",
             {"session_id", session_id}, {"cap", kPhaseVerifyClaimCap},
             {"live_claims", claims_.size()});
    return false;
  }
  claims_.insert_or_assign(session_id, std::move(claim));
  return true;
}

void PhaseVerifyClaims::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  claims_.erase(session_id);
}

// Returns a copy, so the caller holds nothing inside the map once the mutex is released. Looking
// up a claim does not consume it; remove does.
std::optional<SnapshotPhaseVerifyClaim> PhaseVerifyClaims::find(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(session_id);
  if (it == claims_.end()) return std::nullopt;
  return it->second;
}

// May include claims of sessions that have ended, since pruning happens only in claim.
std::size_t PhaseVerifyClaims::size() {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

// Binds the drain to its real collaborators. With a null app, or one without pipeline services,
// the services keep their default value, while the functions are still set.
DrainEnv default_drain_env(std::shared_ptr<const ManagedState> app,
                           std::shared_ptr<agents::AgentState> agents) {
  DrainEnv env;
  if (app)
    if (auto services = pipeline_services(*app)) env.ctx.services = *services;
  env.ctx.app = app;
  env.agents = agents;
  env.start = [](RoleTurnRequest request) -> rt::Task<Result<std::string>> {
    return start_role_turn(std::move(request));
  };
  env.bounds = dispatch_bounds_release;
  // Captures the two shared pointers and builds a new environment when called. Capturing this
  // environment instead would make it hold a copy of itself, and building it here eagerly would
  // recurse without end.
  env.flush = [app, agents](std::string project_id, std::string trigger) -> rt::Task<void> {
    return lane_integration_flush_pass(default_drain_env(app, agents),
                                       app ? app_landing_services(*app) : nullptr,
                                       std::move(project_id), std::move(trigger));
  };
  // A plain lambda that returns the inner task. cancel_started_session takes its arguments by
  // value, so the task does not depend on this closure staying alive.
  env.end_turn = [agents](std::string session_id) -> rt::Task<void> {
    return cancel_started_session(agents, std::move(session_id));
  };
  return env;
}

rt::Task<void> spawn_drained_handoffs(DrainEnv env, std::string project_id,
                                      std::vector<DrainedHop> hops) {
  co_await spawn_drained_handoffs_impl(std::move(env), std::move(project_id), std::move(hops),
                                       false);
}

// The call state lives in this coroutine's frame and is passed on by pointer, so the gates and the
// loop must be awaited here and not detached.
rt::Task<void> spawn_drained_handoffs_impl(DrainEnv env, std::string project_id,
                                           std::vector<DrainedHop> hops, bool fallback) {
  DrainCall call;
  call.env = std::move(env);
  call.project_id = std::move(project_id);
  call.fallback = fallback;
  // The gates get the list itself and may change it, so the loop receives what they left. When
  // they answer false the hops are already dealt with, and running the loop as well would handle
  // them twice.
  if (!co_await run_head_gates(&call, &hops)) co_return;
  co_await run_drain_loop(&call, std::move(hops));
}

}  // namespace qb::pipeline::drain
