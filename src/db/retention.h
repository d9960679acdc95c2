#pragma once
// Keeps quillbark.db bounded: one pass deletes old agent messages, trims long
// conversations, prunes and caps the noisy planning-ledger types, brings the
// message search index in line with the settings and compacts the file when
// enough of it is free.
//
//   auto deleted = co_await db::run_db_retention(pool, retention_skips_compaction());
//   db::start_retention_sweeper(pool);   // hourly, once per runtime
//
// Every statement takes a connection of its own, so other writers interleave
// between the batches.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "db/ledger_event_types.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/interval.h"

namespace qb::db {

inline constexpr std::int64_t kRetentionBatchSize = 2000;
inline constexpr std::int64_t kLedgerCap = 1000;
inline constexpr std::int64_t kCompactionFreePageBound = 2559;
inline constexpr int kRetentionBusyRetries = 4;
inline constexpr std::chrono::seconds kRetentionPeriod{3600};

struct RetentionSettings {
  bool message_fts_enabled = false;
  std::int64_t message_retention_days = 14;
  std::int64_t message_conversation_cap = 5000;
  std::int64_t backup_keep_count = 3;
  std::int64_t planning_ledger_retention_days = 30;
};

// Whether a failed statement is worth retrying: a database error whose result
// code is busy or locked, or whose text says so. A pool time-out is not.
bool is_db_busy(const Error& error);

// True when a free list of `free_pages` pays for rewriting the file.
constexpr bool needs_compaction(std::int64_t free_pages) {
  return free_pages > kCompactionFreePageBound;
}

struct RetentionEnv {
  // The current Unix time in seconds; the message age pass measures from it.
  std::function<std::int64_t()> now_unix{};
  // The pause before a busy batch is retried.
  BackoffSleep sleep = rt::sleep_for;
};

// The settings of the single db_retention_config row; defaults where the row
// or a column is missing or unreadable.
boost::asio::awaitable<RetentionSettings> read_retention_settings(PoolHandle pool);

// One retention pass. Returns the rows deleted by the four delete passes, or
// the first error; rows deleted before a failure stay deleted.
boost::asio::awaitable<Result<std::int64_t>> run_db_retention(PoolHandle pool, bool skip_compaction,
                                                              RetentionEnv env = {});

// Reinstalls the three search triggers exactly as the schema defines them and
// refills messages_fts from every message, in one transaction: a failure
// leaves the index as it was. Does nothing when the search table is missing.
// The pass's own trigger sync and this rebuild take turns within the process.
boost::asio::awaitable<Result<void>> ensure_messages_fts(PoolHandle pool);

// Reports whether any running pipeline has work in flight; registered once by
// the agent side of the program. Until it is, compaction waits, since nothing
// can vouch that the database is quiet.
using PipelineActivityProbe = std::function<bool()>;
bool register_pipeline_activity_probe(PipelineActivityProbe probe);

// The pass's skip-compaction flag as the sweeper and the command compute it.
bool retention_skips_compaction();

struct RetentionSweeperOptions {
  std::shared_ptr<rt::Clock> clock = rt::Clock::steady();
  std::function<bool()> skip_compaction = retention_skips_compaction;
  RetentionEnv env{};
  // Sees every pass's outcome (tests).
  std::function<void(const Result<std::int64_t>&)> observer{};
};

// Runs a pass at once and then every hour until the program exits; a failed
// pass is logged and the next tick tries again.
boost::asio::awaitable<void> retention_sweeper(PoolHandle pool,
                                               RetentionSweeperOptions options = {});

// Spawns retention_sweeper on the current runtime unless that runtime already
// runs one; true when this call started it.
bool start_retention_sweeper(PoolHandle pool,
                             std::shared_ptr<rt::Clock> clock = rt::Clock::steady());

}  // namespace qb::db
