#pragma once
// The snapshot coordinator: one per process, beside the dispatcher's live map.
// Every change of a project's live pipeline runs through
// `run_pipeline_transition`, under the project's transition lock (FIFO): the
// change is made on the live entry with a kept copy, the snapshot row is
// written, and a failed write takes the change back, so live state and row
// both show the state before the change (changes made outside transitions
// meanwhile stay).
//
//   auto done = co_await run_pipeline_transition<Unit>(coord, live, project, "end role turn",
//       [](agents::ActivePipeline& e) -> Result<Unit> { e.total_turns += 1; return Unit{}; });

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/pipeline/snapshot_record.h"
#include "db/pool.h"
#include "pipeline/live_entry_revert.h"
#include "pipeline/lock_order.h"
#include "pipeline/snapshot_store.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/set_once.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The outcome of the last resume; the preserved-evidence value blocks every
// transition of the project until Stop clears it.
enum class RestoreMarker : std::uint8_t {
  Neutral = 0,
  Resumed = 1,
  Refused = 2,
  EvidencePreserved = 3
};

struct PipelineRunRecord {
  std::optional<std::uint64_t> current_generation;
  // Set by Stop; while set no session can be registered.
  std::optional<std::uint64_t> stopped_at_generation;
  std::map<std::string, std::uint64_t> sessions;
  std::uint64_t generation_counter = 0;
  RestoreMarker restore_marker = RestoreMarker::Neutral;
  friend bool operator==(const PipelineRunRecord&, const PipelineRunRecord&) = default;
};

class PipelineSnapshotCoordinator {
 public:
  // Seeded once at start-up with the owned quillbark.db pool.
  rt::SetOnce<db::PoolHandle> snapshot_pool;

  // The project's transition lock, created on first use and kept.
  std::shared_ptr<rt::AsyncMutex> transition_lock(const std::string& project_id);

  // Runs `fn` on the project's run record under the run-record lock,
  // creating the record when the project has none.
  template <class F>
  auto with_run_record(const std::string& project_id, F&& fn) {
    std::lock_guard lock(records_mutex_);
    ShortLockScope rank;
    return std::invoke(std::forward<F>(fn), records_[project_id]);
  }
  // A copy of the project's record, or none; never creates one.
  std::optional<PipelineRunRecord> run_record(const std::string& project_id);

 private:
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> locks_;
  std::mutex records_mutex_;
  std::unordered_map<std::string, PipelineRunRecord> records_;
};

inline constexpr std::string_view kNotInitializedText =
    "pipeline snapshot durability has not been initialized";

// Waits (in arrival order) for the project's transition lock; the guard may
// be held across awaits and moved between tasks.
rt::Task<rt::AsyncMutex::Guard> snapshot_coordinator_lock(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id);

// "pipeline transition refused: preserved restore evidence for <project> must
// be cleared by Stop" while the project's restore marker holds that value.
Result<void> guard_pipeline_transition(PipelineSnapshotCoordinator& coordinator,
                                       const std::string& project_id);

// The run generation the session belongs to (a first registration opens
// generation counter + 1), or "pipeline session rejected: project <p> stopped
// at generation <n>" after a Stop.
Result<std::uint64_t> register_pipeline_session(PipelineSnapshotCoordinator& coordinator,
                                                const std::string& project_id,
                                                const std::string& session_id);

// The record of a live entry: sets written sorted by text, the latched hops
// once per rule (by rule name) and per (rule, card); resume generation 0,
// lanes, milestone and start intent empty (callers that know them fill them).
// Reads only; the caller holds the live map's lock.
PipelineSnapshotV1 capture_pipeline_snapshot(const agents::ActivePipeline& entry,
                                             std::vector<SnapshotCliSession> cli_sessions);

// The live entry a snapshot describes (resume): what the record carries,
// every memory-only part at its default.
agents::ActivePipeline active_pipeline_from_snapshot(const PipelineSnapshotV1& snapshot);

// Durable Stop's record update: the counter grows by one, the run ends and
// is stopped at the new counter, its sessions are forgotten, and restore
// evidence is cleared (a refused resume must not block every new run).
void record_stop(PipelineSnapshotCoordinator& coordinator, const std::string& project_id);
// Stop without a live entry: only the restore evidence is cleared (the
// generation record otherwise stays as it was).
void clear_restore_evidence(PipelineSnapshotCoordinator& coordinator,
                            const std::string& project_id);

struct Unit {};

// A change to a live entry, and a last touch to the snapshot captured from
// it. Named, because the coroutine check reads a function type written out in
// a coroutine's parameter list as a reference parameter.
template <class T>
using PipelineChange = std::function<Result<T>(agents::ActivePipeline&)>;
using SnapshotEnrich = std::function<void(PipelineSnapshotV1&)>;

// The durability rule for a caller that already holds the project's
// transition lock: `change` runs on the live entry (created when missing)
// under the live map's lock and must not wait; a refusal of `change` takes
// the change back and is returned as it is; then the captured snapshot is
// written, and a failed write takes the change back and fails with "<name>
// snapshot write failed; live pipeline restored: <error>".
template <class T>
rt::Task<Result<T>> apply_pipeline_transition(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator,
    std::shared_ptr<agents::DispatcherMap> live, std::string project_id, std::string name,
    PipelineChange<T> change, SnapshotEnrich enrich = {}) {
  std::optional<PipelineSnapshotV1> snapshot;
  // Takes the change back on every exit but a written snapshot: a refusal,
  // a failed write, an exception from `change` or `enrich`, or the task being
  // destroyed while the write is awaited. Only what the change did goes back
  // (live_entry_revert.h): the entry may have been changed outside
  // transitions while the write was in flight.
  struct Rollback {
    agents::DispatcherMap& live;
    const std::string& project_id;
    std::optional<agents::ActivePipeline> saved;
    std::optional<agents::ActivePipeline> after;
    bool armed = false;
    bool committed = false;
    ~Rollback() {
      if (!armed || committed) return;
      live.with_slot(project_id, [this](std::optional<agents::ActivePipeline>& slot) {
        revert_transition(slot, saved, *after);
      });
    }
  } rollback{*live, project_id, std::nullopt, std::nullopt};
  Result<T> changed = live->change_keeping(project_id, rollback.saved,
                                           [&](agents::ActivePipeline& entry) -> Result<T> {
                                             rollback.armed = true;
                                             ShortLockScope rank;
                                             std::optional<Result<T>> out;
                                             try {
                                               out.emplace(change(entry));
                                             } catch (...) {
                                               // Taken back from wherever the change stopped.
                                               rollback.after = entry;
                                               throw;
                                             }
                                             rollback.after = entry;
                                             if (*out)
                                               snapshot = capture_pipeline_snapshot(entry, {});
                                             return std::move(*out);
                                           });
  if (!changed) co_return changed;
  if (enrich) enrich(*snapshot);
  auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(*snapshot));
  if (!written)
    co_return std::unexpected(
        prefixed(name + " snapshot write failed; live pipeline restored: ", written.error()));
  rollback.committed = true;
  co_return changed;
}

// The same, taking and releasing the project's transition lock itself.
template <class T>
rt::Task<Result<T>> run_pipeline_transition(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator,
    std::shared_ptr<agents::DispatcherMap> live, std::string project_id, std::string name,
    PipelineChange<T> change, SnapshotEnrich enrich = {}) {
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  co_return co_await apply_pipeline_transition<T>(coordinator, live, project_id, name,
                                                  std::move(change), std::move(enrich));
}

}  // namespace qb::pipeline
