#pragma once
// Reading the stored usage windows: which window of an account is still open,
// and the newest reading of each open window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::usage {

struct UsageReading {
  std::string account;
  std::string window_key;
  std::optional<std::int64_t> window_mins;
  double used_pct = 0;
  std::optional<std::int64_t> resets_at;  // Unix seconds
  std::string status;
  std::string source;
  std::int64_t read_at = 0;  // Unix milliseconds
};

// The window ends at its reset time, or, without one, a window length after
// the reading (Codex: its minutes; Claude: seven days for "seven_day", else
// five hours). Open while its end is later than `now_ms`.
bool reading_is_open(const UsageReading& reading, std::int64_t now_ms);

// The newest reading (by read_at, then id) of each of the account's windows
// that is open at `now_ms`, by window key. Fails with
// "usage store: read usage_readings: <error>".
Result<std::vector<UsageReading>> latest_open_readings(db::Connection& conn,
                                                       std::string_view account,
                                                       std::int64_t now_ms);

}  // namespace qb::usage
