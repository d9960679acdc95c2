#pragma once
// The project's pipeline_snapshot row: persist, load, load-if-seeded and
// delete. Callers hold the project's transition lock (snapshot_coordinator.h);
// nothing here retries, logs or emits, every failure is one text.

#include <memory>
#include <optional>
#include <string>

#include "core/pipeline/snapshot_record.h"
#include "db/connection.h"
#include "db/pool.h"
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

}  // namespace qb::pipeline
