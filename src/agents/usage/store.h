#pragma once
// Writing usage readings: one batch per transaction, pruning everything read
// more than 35 days before the batch; and the background store of one
// Claude rate-limit report, whose only outputs are its decision traces, a
// log line and the views' re-read event.
//
//   store_claude_readings(app, claude_rows);   // returns at once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/managed_state.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::usage {

struct UsageReadingRow {
  std::string account;
  std::string window_key;
  std::optional<std::int64_t> window_mins;
  double used_pct = 0;
  std::optional<std::int64_t> resets_at;  // Unix seconds
  std::string status;
  std::string source;
  friend bool operator==(const UsageReadingRow&, const UsageReadingRow&) = default;
};

inline constexpr std::int64_t kReadingRetentionMs = 3'024'000'000;

// The number of rows written, or one failure text ("usage store: begin: ",
// "usage store: write usage_readings: ", "usage store: prune usage_readings:
// ", "usage store: commit: " and the database error); a failed batch leaves
// the table as it was.
rt::Task<Result<std::size_t>> write_usage_readings(db::PoolHandle pool,
                                                   std::vector<UsageReadingRow> rows,
                                                   std::int64_t read_at_ms);

// Starts the store of one Claude report's rows and returns.
void store_claude_readings(std::shared_ptr<const ManagedState> app,
                           std::vector<UsageReadingRow> rows);
// The store itself, for a caller that waits.
rt::Task<void> store_claude_readings_now(std::shared_ptr<const ManagedState> app,
                                         std::vector<UsageReadingRow> rows);

}  // namespace qb::usage
