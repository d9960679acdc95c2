/*
 * Stores, reads and deletes one SQLite row per project holding an encoded pipeline snapshot, and
 * undoes a freshly started run. The pooled operations wrap their SQL in a lambda and await the
 * pool's run, which hands the lambda a connection. Failures travel back as values, prefixed with
 * the step that failed. The generation sits both in a column and inside the JSON: persisting keeps
 * the two equal, and loading refuses a row where they differ. Compensation changes the database
 * first and the in-memory state only after the commit.
 */
#include "pipeline/snapshot_store.h"

#include <fmt/format.h>

#include "pipeline/snapshot_coordinator.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

// Example: the column holds 5 and a snapshot arrives with generation 3. The insert conflicts,
// json_set turns the new JSON's 3 into 5, and the update leaves the column out, so the generation
// check on loading passes. Without json_set the row would hold 5 and 3 and no longer load. Only a
// first insert takes the generation from ?4.
constexpr std::string_view kUpsertSql =
    "INSERT INTO pipeline_snapshot (project_id, snapshot_json, snapshot_version, "
    "resume_generation, updated_at) VALUES (?1, ?2, ?3, ?4, datetime('now')) "
    "ON CONFLICT(project_id) DO UPDATE SET snapshot_json = json_set(excluded.snapshot_json, "
    "'$.resume_generation', pipeline_snapshot.resume_generation), snapshot_version = "
    "excluded.snapshot_version, updated_at = datetime('now')";

Error not_initialized() {
  return Error(ErrorKind::Unavailable, std::string(kNotInitializedText));
}

}  // namespace

rt::Task<Result<void>> persist_pipeline_snapshot(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id,
    PipelineSnapshotV1 snapshot) {
  // Checked before the pool, so a refusal by the guard is reported as such even while no pool is
  // set.
  if (auto guard = guard_pipeline_transition(*coordinator, project_id); !guard) co_return guard;
  const db::PoolHandle* pool = coordinator->snapshot_pool.get();
  if (!pool) co_return std::unexpected(not_initialized());
  std::string text = encode_pipeline_snapshot(snapshot);
  const auto version = static_cast<std::int64_t>(snapshot.snapshot_version);
  const auto generation = static_cast<std::int64_t>(snapshot.resume_generation);
  // Owns copies of what it binds, because it is moved into the pool's run while this coroutine is
  // suspended.
  auto write = [project_id, text, version, generation](db::Connection& c) -> Result<void> {
    // TRY and ASSIGN_OR_RETURN leave only this inner lambda, so a failed prepare, bind or run
    // passes the one place that adds the prefix.
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(kUpsertSql));
      TRY(s.bind(1, project_id));
      TRY(s.bind(2, text));
      TRY(s.bind(3, version));
      TRY(s.bind(4, generation));
      return s.run();
    };
    auto done = run();
    if (!done) return std::unexpected(prefixed("upsert pipeline_snapshot: ", done.error()));
    return done;
  };
  co_return co_await pool->run(std::move(write));
}

// Works on a connection the caller already has, so it needs no pool. A missing row is an empty
// optional, not an error.
Result<std::optional<PipelineSnapshotV1>> load_pipeline_snapshot_on(db::Connection& conn,
                                                                    const std::string& project_id) {
  struct Row {
    std::string json;
    std::int64_t version = 0;
    std::int64_t generation = 0;
  };
  auto read = [&]() -> Result<std::optional<Row>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT snapshot_json, snapshot_version, resume_generation FROM "
                                  "pipeline_snapshot WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    if (!found) return std::optional<Row>{};
    return std::optional<Row>(Row{s.column_text(0), s.column_int64(1), s.column_int64(2)});
  };
  auto row = read();
  if (!row) return std::unexpected(prefixed("load pipeline_snapshot: ", row.error()));
  if (!*row) return std::optional<PipelineSnapshotV1>{};
  // Compared before the decode, so a row of another version is reported by its version and not as
  // broken JSON.
  if ((*row)->version != kSnapshotVersion)
    return fail(ErrorKind::InvalidInput,
                fmt::format("pipeline_snapshot version {} != reader version 1", (*row)->version));
  auto snapshot = decode_pipeline_snapshot((*row)->json);
  if (!snapshot)
    return std::unexpected(prefixed("deserialize PipelineSnapshotV1: ", snapshot.error()));
  if (snapshot->snapshot_version != kSnapshotVersion)
    return fail(ErrorKind::InvalidInput,
                fmt::format("pipeline_snapshot JSON version {} != reader version 1",
                            snapshot->snapshot_version));
  // The cast matches the one made when persisting, so both sides are compared in the column's
  // signed form.
  if (static_cast<std::int64_t>(snapshot->resume_generation) != (*row)->generation)
    return fail(ErrorKind::InvalidInput,
                fmt::format("pipeline_snapshot generation mismatch: column {}, JSON {}",
                            (*row)->generation, snapshot->resume_generation));
  return std::optional<PipelineSnapshotV1>(std::move(*snapshot));
}

rt::Task<Result<std::optional<PipelineSnapshotV1>>> load_pipeline_snapshot(db::PoolHandle pool,
                                                                           std::string project_id) {
  auto load = [project_id](db::Connection& c) { return load_pipeline_snapshot_on(c, project_id); };
  co_return co_await pool.run(std::move(load));
}

rt::Task<Result<std::optional<PipelineSnapshotV1>>> load_pipeline_snapshot_if_seeded(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id) {
  const db::PoolHandle* pool = coordinator->snapshot_pool.get();
  // Reading treats a missing pool as no snapshot, while persisting and deleting answer
  // Unavailable.
  if (!pool) co_return std::optional<PipelineSnapshotV1>{};
  co_return co_await load_pipeline_snapshot(*pool, std::move(project_id));
}

// Unlike persisting, this does not pass guard_pipeline_transition first.
rt::Task<Result<void>> delete_pipeline_snapshot(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator, std::string project_id) {
  const db::PoolHandle* pool = coordinator->snapshot_pool.get();
  if (!pool) co_return std::unexpected(not_initialized());
  auto erase = [project_id](db::Connection& c) -> Result<void> {
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("DELETE FROM pipeline_snapshot WHERE project_id = ?1"));
      TRY(s.bind(1, project_id));
      return s.run();
    };
    auto done = run();
    if (!done) return std::unexpected(prefixed("clear pipeline_snapshot: ", done.error()));
    return done;
  };
  co_return co_await pool->run(std::move(erase));
}

rt::Task<Result<void>> compensate_start_new_run(
    std::shared_ptr<PipelineSnapshotCoordinator> coordinator,
    std::shared_ptr<agents::DispatcherMap> live, StartNewRunUndo undo) {
  // Takes the lock itself and holds it to the end, so the generation check, the transaction and
  // the memory changes are one step to other holders of the lock.
  auto guard = co_await snapshot_coordinator_lock(coordinator, undo.project_id);
  const auto record = coordinator->run_record(undo.project_id);
  // With undo generation 4 and current generation 5, a newer run owns the row and going on would
  // delete its snapshot. A missing record or an empty current generation is refused too.
  if (!record || record->current_generation != undo.generation)
    co_return fail(ErrorKind::Conflict, "StartNewRun compensation rejected for stale generation");
  const db::PoolHandle* pool = coordinator->snapshot_pool.get();
  if (!pool) co_return std::unexpected(not_initialized());
  // Copies both values, since undo is still needed after the await.
  auto undo_rows = [project_id = undo.project_id,
                    consumed = undo.consumed](db::Connection& c) -> Result<void> {
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change the queue between the read and the rewrite.
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) return std::unexpected(prefixed("begin StartNewRun compensation: ", tx.error()));
    ASSIGN_OR_RETURN(std::vector<QueuedUserInput> rows, read_queue_rows(c, project_id));
    // With B and C queued and A consumed, the queue is written back as A, B, C.
    rows.insert(rows.begin(), consumed);
    TRY(write_queue_rows(c, project_id, rows));
    auto erase = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("DELETE FROM pipeline_snapshot WHERE project_id = ?1"));
      TRY(s.bind(1, project_id));
      return s.run();
    };
    if (auto erased = erase(); !erased)
      return std::unexpected(
          prefixed("delete pipeline_snapshot in StartNewRun compensation: ", erased.error()));
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(prefixed("commit StartNewRun compensation: ", committed.error()));
    return {};
  };
  auto undone = co_await pool->run(std::move(undo_rows));
  // A failed transaction leaves the run record and the live entry untouched.
  if (!undone) co_return undone;
  coordinator->with_run_record(undo.project_id, [&undo](PipelineRunRecord& r) {
    // With this cleared, a second call with the same undo fails the generation check and cannot
    // queue the consumed input twice.
    r.current_generation.reset();
    r.stopped_at_generation = undo.stopped_at_generation;
    std::erase_if(r.sessions, [&undo](const auto& s) { return s.second == undo.generation; });
  });
  live->restore(undo.project_id, std::move(undo.live_before));
  co_return Result<void>{};
}

}  // namespace qb::pipeline
