/*
 * Writes batches of usage readings to the database and reports how that went.
 * store_claude_readings starts store_claude_readings_now as a detached task, which stamps the
 * batch, finds the app pool and awaits write_usage_readings; that runs write_batch on a
 * connection. New rows and the pruning of old ones share one transaction. The success traces and
 * the change event follow the commit, so a listener that reads on the event can find the new rows.
 */
#include "agents/usage/store.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <limits>
#include <utility>

#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::usage {

namespace {

// Returns the number of rows inserted; pruned rows are not counted. An empty batch still prunes
// and gives 0.
Result<std::size_t> write_batch(db::Connection& conn, const std::vector<UsageReadingRow>& rows,
                                std::int64_t read_at_ms) {
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the inserts.
  auto tx = db::Transaction::begin(conn, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(prefixed("usage store: begin: ", tx.error()));
  auto insert = [&](const UsageReadingRow& row) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("INSERT INTO usage_readings (account, window_key, window_mins, "
                                  "used_pct, resets_at, status, source, read_at) VALUES (?1, ?2, "
                                  "?3, ?4, ?5, ?6, ?7, ?8)"));
    TRY(s.bind(1, row.account));
    TRY(s.bind(2, row.window_key));
    TRY(row.window_mins ? s.bind(3, *row.window_mins) : s.bind_null(3));
    TRY(s.bind(4, row.used_pct));
    // NULL marks an unknown reset time. Readers depend on it: an open window is then judged by its
    // length, and an identity reset matches such rows with IS NULL.
    TRY(row.resets_at ? s.bind(5, *row.resets_at) : s.bind_null(5));
    TRY(s.bind(6, row.status));
    TRY(s.bind(7, row.source));
    TRY(s.bind(8, read_at_ms));
    return s.run();
  };
  for (const auto& row : rows)
    if (auto done = insert(row); !done)
      return std::unexpected(prefixed("usage store: write usage_readings: ", done.error()));
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The test adds to the minimum because subtracting from a very small read_at_ms could overflow.
  // With the cutoff held at the minimum the delete matches nothing, as no read_at is smaller.
  const std::int64_t cutoff =
      read_at_ms < kMin + kReadingRetentionMs ? kMin : read_at_ms - kReadingRetentionMs;
  auto prune = [&]() -> Result<void> {
    // There is no account condition, so each write prunes the old readings of all accounts. A row
    // exactly at the cutoff stays.
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("DELETE FROM usage_readings WHERE read_at < ?1"));
    TRY(s.bind(1, cutoff));
    return s.run();
  };
  if (auto pruned = prune(); !pruned)
    return std::unexpected(prefixed("usage store: prune usage_readings: ", pruned.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(prefixed("usage store: commit: ", committed.error()));
  return rows.size();
}

}  // namespace

rt::Task<Result<std::size_t>> write_usage_readings(db::PoolHandle pool,
                                                   std::vector<UsageReadingRow> rows,
                                                   std::int64_t read_at_ms) {
  // g++ 12 mishandles temporaries inside co_await: the job is named first.
  auto job = [rows = std::move(rows), read_at_ms](db::Connection& conn) {
    // The job owns the rows, so the reference passed here stays valid whenever the pool gets to
    // run it.
    return write_batch(conn, rows, read_at_ms);
  };
  auto written = co_await pool.run(std::move(job));
  co_return written;
}

rt::Task<void> store_claude_readings_now(std::shared_ptr<const ManagedState> app,
                                         std::vector<UsageReadingRow> rows) {
  // One time for the whole batch, taken before any wait, so the windows of one event share the
  // same read_at.
  const std::int64_t read_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  auto pool = db::app_pool(app);
  if (!pool) {
    // Only a missing database state leaves a "failed" trace; any other gap ends the task without
    // one.
    if (pool.error() == db::AppPoolGap::NoState)
      decision_trace::record_decision_trace(
          "usage-reading-stored",
          boost::json::object{{"decision", "failed"}, {"error", "usage store: no database"}});
    co_return;
  }
  db::PoolHandle handle = *pool;
  // The write consumes its batch, while the traces below still need the rows, hence the copy.
  std::vector<UsageReadingRow> batch = rows;
  auto written = co_await write_usage_readings(std::move(handle), std::move(batch), read_at);
  if (!written) {
    const std::string error = written.error().message();
    decision_trace::record_decision_trace(
        "usage-reading-stored", boost::json::object{{"decision", "failed"}, {"error", error}});
    // Pool exhaustion is recognised by the message text alone, so rewording that error would
    // silence this warning.
    if (error.find("pool timed out") != std::string::npos)
      QB_WARN(db::kPoolLogTarget, std::string(db::kPoolSaturationWarning), {"error", error});
    co_return;
  }
  // One trace per reading, written only once the whole batch has been committed.
  for (const auto& row : rows) {
    boost::json::object trace{{"decision", "claude"},
                              {"window_key", row.window_key},
                              {"used_pct", row.used_pct},
                              {"status", row.status}};
    if (row.resets_at)
      trace["resets_at"] = *row.resets_at;
    else
      trace["resets_at"] = nullptr;
    decision_trace::record_decision_trace("usage-reading-stored", std::move(trace));
  }
  if (*written > 0) events::emit_named("usage-readings-changed");
}

// Returns without waiting for the write, and the caller gets no result. Both arguments are moved
// into the task because it may outlive the caller.
void store_claude_readings(std::shared_ptr<const ManagedState> app,
                           std::vector<UsageReadingRow> rows) {
  rt::spawn_detached("claude usage readings store",
                     store_claude_readings_now(std::move(app), std::move(rows)));
}

}  // namespace qb::usage
