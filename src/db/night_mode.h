#pragma once
// Night Mode as stored: a project is in Night Mode when its project_state row
// has permission_level "autonomous" and night_mode 1. The night log is the
// morning list of what Night Mode held back or decided.
//
//   bool on = co_await db::project_night_state(pool, "p1");
//   auto written = co_await db::night_log_insert(pool, {"p1", now_ms, "parked", "git_push", {}});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::db {

// The answer every parked action gets.
inline constexpr std::string_view kNightModeParkedSentence =
    "Night Mode: this action is parked for the morning. Night Mode does dev work only: deploys, "
    "publishing, purchases, spend and anything sent outward wait for the user. Do not retry it. "
    "Continue with other dev work.";

// True only for a row with night_mode 1 and permission_level "autonomous". No
// row is false; a failed read is logged ("night mode read failed") and false.
rt::Task<bool> project_night_state(PoolHandle pool, std::string project_id);

struct NightLogRow {
  std::string project_id;
  std::int64_t at = 0;                // Unix milliseconds
  std::string kind;                   // "started", "ended", "parked" or "decided"
  std::string subject;                // cut to 200 characters
  std::optional<std::string> detail;  // cut to 500 characters
};

// One row; an unknown kind writes nothing and fails with
// "night log: unknown kind '<kind>'".
Result<void> night_log_insert(Connection& conn, const NightLogRow& row);
rt::Task<Result<void>> night_log_insert(PoolHandle pool, NightLogRow row);

}  // namespace qb::db
