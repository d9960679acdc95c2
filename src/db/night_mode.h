#pragma once
// Night Mode as stored: a project is in Night Mode when its project_state row
// has permission_level "autonomous" and night_mode 1. The night log is the
// morning list of what Night Mode held back or decided.
//
//   bool on = co_await db::read_night_mode(app, "p1");        // the one reader
//   co_await db::night_log_write(app, "p1", "parked", "git_push", std::nullopt);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"
#include "db/pool_registry.h"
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

// Whether the project is in Night Mode, read anew on every call. A missing
// registry or pool answers false without a log line; otherwise as
// project_night_state.
rt::Task<bool> read_night_mode(AppPool pool, std::string project_id);
template <HoldsPoolRegistry State>
rt::Task<bool> read_night_mode(const std::shared_ptr<State>& app, std::string project_id) {
  return read_night_mode(app_pool(app), std::move(project_id));
}

// The one writer of the night log: `at` is the clock's time at the write.
// Never fails the caller: without a registry it returns at once, any other
// failure costs the warning "night log write failed".
rt::Task<void> night_log_write(AppPool pool, std::string project_id, std::string kind,
                               std::string subject, std::optional<std::string> detail);
template <HoldsPoolRegistry State>
rt::Task<void> night_log_write(const std::shared_ptr<State>& app, std::string project_id,
                               std::string kind, std::string subject,
                               std::optional<std::string> detail) {
  return night_log_write(app_pool(app), std::move(project_id), std::move(kind),
                         std::move(subject), std::move(detail));
}

// Unix milliseconds now; a clock before 1970 gives 0.
std::int64_t night_log_now_ms();

// Whether the turn may decide a permission request by itself: never during
// Night Mode (it parks instead); otherwise only at the autonomous level and
// for request classes 0 to 3.
constexpr bool autonomous_auto_decision_allowed(int request_class, std::string_view level,
                                                bool night_mode) {
  return !night_mode && level == "autonomous" && request_class < 4;
}

}  // namespace qb::db
