#pragma once
// The project's pipeline_snapshot row: persist, load, load-if-seeded and
// delete. Callers hold the project's transition lock (snapshot_coordinator.h);
// nothing here retries, logs or emits, every failure is one text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board/dispatcher_map.h"
#include "core/pipeline/snapshot_record.h"
#include "db/connection.h"
#include "db/pool.h"
#include "pipeline/user_input_queue_rows.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

class PipelineSnapshotCoordinator;

// The restore-evidence guard, then the upsert. On an existing row the
// resume_generation column stays and is written into the new JSON, so the
// column always wins over the record's own copy.
rt::Task<Result<void>> persist_pipeline_snapshot(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id,
    PipelineSnapshotV1 snapshot);

// None without a row; the row checks in their order: column version 1, the
// decode, JSON version 1, JSON resume_generation equal to the column.
Result<std::optional<PipelineSnapshotV1>> load_pipeline_snapshot_on(db::Connection& conn,
                                                                    const std::string& project_id);
rt::Task<Result<std::optional<PipelineSnapshotV1>>> load_pipeline_snapshot(db::PoolHandle pool,
                                                                           std::string project_id);

// None while the coordinator's pool is not seeded; otherwise the load.
rt::Task<Result<std::optional<PipelineSnapshotV1>>> load_pipeline_snapshot_if_seeded(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id);

// Deleting an absent row succeeds.
rt::Task<Result<void>> delete_pipeline_snapshot(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id);

// What undoes a StartNewRun whose later steps failed after it committed.
struct StartNewRunUndo {
  std::string project_id;
  // The generation the run opened.
  std::uint64_t generation = 0;
  // The run record's stopped state, and the live entry, before the run.
  std::optional<std::uint64_t> stopped_at_generation;
  std::optional<agents::ActivePipeline> live_before;
  // The user input the run consumed; it goes back to the head of the queue.
  QueuedUserInput consumed;
};

// Under the project's transition lock: refuses "StartNewRun compensation
// rejected for stale generation" unless the run record's current generation
// is the undo's; then in one transaction puts the consumed input back at the
// head of the durable queue and deletes the snapshot row; after the commit
// the run record forgets the run (its sessions too, the counter stays) and
// the live entry before the run is put back (or the entry removed).
rt::Task<Result<void>> compensate_start_new_run(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator,
    std::shared_ptr<agents::DispatcherMap> live, StartNewRunUndo undo);

}  // namespace qb::pipeline
