/*
 * Keeps the per-project locks and run records that pipeline transitions rely on, and converts a
 * live entry to its snapshot form and back. Locks and records sit in separate maps under separate
 * mutexes, each held only for a short synchronous section. Registering a session opens or joins a
 * generation, and a stop closes it and clears the restore marker that the transition guard checks.
 * Capture and restore mirror each other field by field, so a new durable field has to be added to
 * both.
 */
#include "pipeline/snapshot_coordinator.h"

#include <fmt/format.h>

#include <algorithm>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

// The shared pointer lets a caller wait on the mutex after the map's lock is gone. Callers for one
// project must get the same mutex, so an existing slot is never replaced here.
std::shared_ptr<rt::AsyncMutex> PipelineSnapshotCoordinator::transition_lock(
    const std::string& project_id) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = locks_[project_id];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

// The result is a copy that can be stale as soon as the lock is released; changes go through
// with_run_record.
std::optional<PipelineRunRecord> PipelineSnapshotCoordinator::run_record(
    const std::string& project_id) {
  std::lock_guard lock(records_mutex_);
  ShortLockScope rank;
  auto it = records_.find(project_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

rt::Task<rt::AsyncMutex::Guard> snapshot_coordinator_lock(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id) {
  // The map's lock is released before the project's lock is awaited.
  std::shared_ptr<rt::AsyncMutex> lock = coordinator->transition_lock(project_id);
  // The map holds its own pointer to the mutex, so the mutex outlives this frame's copy for as
  // long as the coordinator exists.
  co_return co_await lock->lock();
}

// A project without a record passes, and so do the Resumed and Refused markers.
Result<void> guard_pipeline_transition(PipelineSnapshotCoordinator& coordinator,
                                       const std::string& project_id) {
  auto record = coordinator.run_record(project_id);
  if (record && record->restore_marker == RestoreMarker::EvidencePreserved)
    return fail(ErrorKind::Conflict,
                fmt::format("pipeline transition refused: preserved restore evidence for {} must "
                            "be cleared by Stop",
                            project_id));
  return {};
}

Result<std::uint64_t> register_pipeline_session(PipelineSnapshotCoordinator& coordinator,
                                                const std::string& project_id,
                                                const std::string& session_id) {
  return coordinator.with_run_record(
      project_id, [&](PipelineRunRecord& record) -> Result<std::uint64_t> {
        // Checked before anything is written, so a rejected session leaves the counter and the
        // session list unchanged.
        if (record.stopped_at_generation)
          return fail(ErrorKind::Conflict,
                      fmt::format("pipeline session rejected: project {} stopped at generation {}",
                                  project_id, *record.stopped_at_generation));
        // With the counter at 4 and no current generation, the first session opens 5 and later
        // ones join 5 without raising the counter. Registering the same session id again
        // overwrites its entry.
        if (!record.current_generation) record.current_generation = ++record.generation_counter;
        record.sessions.insert_or_assign(session_id, *record.current_generation);
        return *record.current_generation;
      });
}

// All fields change under one lock, so no reader sees a half-stopped record. A run at generation 5
// ends with the counter at 6, stopped at 6 and no current generation. A project without a record
// gets one here, stopped at 1.
void record_stop(PipelineSnapshotCoordinator& coordinator, const std::string& project_id) {
  coordinator.with_run_record(project_id, [](PipelineRunRecord& record) {
    // Raised before it is copied into the stop mark, so that mark is higher than the generation
    // that just ended.
    record.generation_counter += 1;
    record.current_generation.reset();
    record.stopped_at_generation = record.generation_counter;
    record.sessions.clear();
    record.restore_marker = RestoreMarker::Neutral;
  });
}

void clear_restore_evidence(PipelineSnapshotCoordinator& coordinator,
                            const std::string& project_id) {
  // Looked up by copy first, because with_run_record would create a record for a project that has
  // none.
  auto record = coordinator.run_record(project_id);
  if (!record || record->restore_marker == RestoreMarker::Neutral) return;
  coordinator.with_run_record(project_id, [](PipelineRunRecord& record) {
    record.restore_marker = RestoreMarker::Neutral;
  });
}

namespace {

// The enum value is the index into the name table, so the two must keep the same order.
std::string_view rule_name(HandoffRuleId id) {
  return events::names::kHandoffRule[static_cast<std::size_t>(id)];
}

// The set iterates in RoleId's own order; sorting by text makes the written order independent of
// it.
std::vector<RoleId> sorted_by_text(const std::set<RoleId>& roles) {
  std::vector<RoleId> out(roles.begin(), roles.end());
  std::sort(out.begin(), out.end(),
            [](const RoleId& a, const RoleId& b) { return a.text() < b.text(); });
  return out;
}

}  // namespace

PipelineSnapshotV1 capture_pipeline_snapshot(const agents::ActivePipeline& entry,
                                             std::vector<SnapshotCliSession> cli_sessions) {
  PipelineSnapshotV1 s;
  for (const auto& turn : entry.turns)
    s.running.push_back(SnapshotRoleTurn{.role = turn.role,
                                         .session_id = turn.session_id,
                                         .outputs = sorted_by_text(turn.roles),
                                         .depth = turn.depth,
                                         .card_id = turn.card_id});
  // The queue keeps its order, which the restore below relies on to rebuild it.
  s.queue.assign(entry.queue.begin(), entry.queue.end());
  s.cardless_verdict_holds = entry.cardless_verdict_holds;
  s.phase_verdict_holds = entry.phase_verdict_holds;
  s.rev_rounds = entry.rev_rounds;
  s.test_rounds = entry.test_rounds;
  s.ui_rounds = entry.ui_rounds;
  s.request_rounds = entry.request_rounds;
  s.reconcile_rounds = entry.reconcile_rounds;
  s.total_turns = entry.total_turns;
  s.committed_dispatches = entry.committed_dispatches;
  s.seen_request_keys.assign(entry.seen_request_keys.begin(), entry.seen_request_keys.end());

  std::vector<SnapshotLatchedHop> latches;
  for (const auto& [rule, card] : entry.latched_hops)
    latches.push_back(SnapshotLatchedHop{.rule = rule, .card = card});
  // Sorted by rule name, not by enum value, so equal rules end up next to each other for the loop
  // below.
  std::sort(latches.begin(), latches.end(),
            [](const SnapshotLatchedHop& a, const SnapshotLatchedHop& b) {
              if (a.rule != b.rule) return rule_name(a.rule) < rule_name(b.rule);
              return a.card < b.card;  // none first, then by text
            });
  // Comparing with the last element is enough only because the list is sorted by rule: (A, none),
  // (A, c1), (B, c2) gives A, B. This must run before the list is moved into the snapshot.
  for (const auto& latch : latches)
    if (s.dispatched_autonomous.empty() || s.dispatched_autonomous.back() != latch.rule)
      s.dispatched_autonomous.push_back(latch.rule);
  s.dispatched_autonomous_occurrences = std::move(latches);

  s.run_started_emitted = entry.run_started;
  s.request_originated_lead = entry.request_originated_lead;
  s.design_originated_lead = entry.design_originated_lead;
  // These come from the caller, not from the live entry, and the restore does not read them back.
  s.role_cli_sessions = std::move(cli_sessions);
  s.blind_ui_pause = entry.blind_ui_pause;
  s.active_run_id = entry.active_run_id;
  s.spend_ceiling_hold = entry.spend_ceiling_hold;
  s.spend_run_tally = entry.spend_run_tally;
  return s;
}

// Builds a fresh entry and touches no live map; putting it in place is up to the caller.
agents::ActivePipeline active_pipeline_from_snapshot(const PipelineSnapshotV1& s) {
  agents::ActivePipeline entry;
  // The isolation flag and the working directory are not carried by the snapshot's turns, so they
  // start at false and empty.
  for (const auto& turn : s.running)
    entry.turns.push_back(agents::RunningRoleTurn{
        .session_id = turn.session_id,
        .role = turn.role,
        .roles = std::set<RoleId>(turn.outputs.begin(), turn.outputs.end()),
        .card_id = turn.card_id,
        .depth = turn.depth,
        .isolated = false,
        .working_dir = {}});
  entry.queue.assign(s.queue.begin(), s.queue.end());
  entry.cardless_verdict_holds = s.cardless_verdict_holds;
  entry.phase_verdict_holds = s.phase_verdict_holds;
  entry.rev_rounds = s.rev_rounds;
  entry.test_rounds = s.test_rounds;
  entry.ui_rounds = s.ui_rounds;
  entry.request_rounds = s.request_rounds;
  entry.reconcile_rounds = s.reconcile_rounds;
  entry.total_turns = s.total_turns;
  entry.committed_dispatches = s.committed_dispatches;
  entry.seen_request_keys.insert(s.seen_request_keys.begin(), s.seen_request_keys.end());
  // Per-card latches go in first, because the next loop adds a card-less latch only for rules that
  // have none yet. Rules A and B with the single occurrence (A, c1) restore to (A, c1) and (B,
  // none).
  for (const auto& latch : s.dispatched_autonomous_occurrences)
    entry.latched_hops.emplace(latch.rule, latch.card);
  // A rule latched without any per-card occurrence stays latched card-less.
  for (HandoffRuleId rule : s.dispatched_autonomous) {
    // The search covers latches this loop has already added, so a rule listed twice is still
    // latched once.
    bool any = std::any_of(entry.latched_hops.begin(), entry.latched_hops.end(),
                           [rule](const agents::LatchedHop& l) { return l.first == rule; });
    if (!any) entry.latched_hops.emplace(rule, std::nullopt);
  }
  entry.run_started = s.run_started_emitted;
  entry.request_originated_lead = s.request_originated_lead;
  entry.design_originated_lead = s.design_originated_lead;
  entry.blind_ui_pause = s.blind_ui_pause;
  entry.active_run_id = s.active_run_id;
  entry.spend_ceiling_hold = s.spend_ceiling_hold;
  entry.spend_run_tally = s.spend_run_tally;
  return entry;
}

}  // namespace qb::pipeline
