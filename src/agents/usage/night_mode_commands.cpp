/*
 * Runs the Night Mode commands against project_state and night_log through the app database pool.
 * Each public task builds an op that receives the pool handle, and the op hands the pool a job
 * that runs one plain function on a connection: switch_night_mode, read_night_log or
 * dismiss_parked. The two writing functions commit as their last step, so an error on the way
 * returns without a commit. Errors come back as a Result, mostly with the failed step named in
 * front. The decision trace for a switch is recorded only after its transaction has been
 * committed.
 */
#include "agents/usage/night_mode_commands.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "core/decision_trace/decision_trace.h"
#include "db/night_mode.h"
#include "db/sqlite.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::usage {

namespace {

constexpr std::string_view kNightSubject = "Night Mode";

// Whether Night Mode was on before the switch; none without a row.
struct Switched {
  // When this is false, was_on carries no information and must not be read as "off".
  bool found = false;
  bool was_on = false;
};

// The old state is read in the same transaction that writes the new one, so was_on is the state
// this update replaced. Without a row nothing is written, and the empty transaction is still
// committed.
Result<Switched> switch_night_mode(db::Connection& c, const std::string& project_id, bool enabled,
                                   std::int64_t at) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::unexpected(prefixed("begin night_mode transaction: ", tx.error()));
  Switched out;
  auto read = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT permission_level, night_mode FROM "
                                                "project_state WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return {};
    out.found = true;
    // On needs both columns: the level "autonomous" and the integer 1. The type checks make NULL
    // or a value of another type count as off. A project with flag 1 but a different level is
    // therefore off: switching it on logs "started", while switching it off clears the flag
    // without logging "ended".
    out.was_on = s.column_type(0) == SQLITE_TEXT && s.column_text(0) == "autonomous" &&
                 s.column_type(1) == SQLITE_INTEGER && s.column_int64(1) == 1;
    return {};
  };
  if (auto r = read(); !r)
    return std::unexpected(prefixed("read project_state.night_mode: ", r.error()));
  if (out.found) {
    auto update = [&]() -> Result<void> {
      // Switching on has to set the level as well, because the check above demands both. The
      // update runs even if the state stays the same, so updated_at moves each time.
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare(enabled ? "UPDATE project_state SET permission_level = "
                                           "'autonomous', night_mode = 1, updated_at = "
                                           "datetime('now') WHERE project_id = ?1"
                                         : "UPDATE project_state SET night_mode = 0, updated_at = "
                                           "datetime('now') WHERE project_id = ?1"));
      TRY(s.bind(1, project_id));
      return s.run();
    };
    if (auto r = update(); !r)
      return std::unexpected(prefixed(
          enabled ? "UPDATE project_state night_mode on: " : "UPDATE project_state night_mode off: ",
          r.error()));
    // Only a real change is logged: on to on refreshes the row above but adds no second "started".
    if (enabled != out.was_on) {
      db::NightLogRow row{project_id, at, enabled ? "started" : "ended", std::string(kNightSubject),
                          std::nullopt};
      // A failed insert returns before the commit, so a switch is not committed without its log
      // row.
      TRY(db::night_log_insert(c, row));
    }
  }
  if (auto r = tx->commit(); !r)
    return std::unexpected(prefixed("commit night_mode transaction: ", r.error()));
  return out;
}

// The id breaks ties between entries of the same millisecond and keeps their order stable. The
// limit is bound as given, and SQLite reads a negative LIMIT as no limit at all, so the caller
// must pass a positive one; night_log_read clamps it.
Result<std::vector<NightLogRow>> read_night_log(db::Connection& c, const std::string& project_id,
                                                  std::int64_t limit) {
  auto read = [&]() -> Result<std::vector<NightLogRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id, project_id, at, kind, subject, detail FROM night_log "
                               "WHERE project_id = ?1 ORDER BY at DESC, id DESC LIMIT ?2"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, limit));
    std::vector<NightLogRow> rows;
    while (true) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      NightLogRow e{s.column_int64(0), s.column_text(1), s.column_int64(2),
                      s.column_text(3),  s.column_text(4), std::nullopt};
      // A NULL detail stays nullopt and so remains distinct from an empty text.
      if (!s.column_is_null(5)) e.detail = s.column_text(5);
      rows.push_back(std::move(e));
    }
    return rows;
  };
  auto rows = read();
  if (!rows) return std::unexpected(prefixed("SELECT night_log: ", rows.error()));
  return rows;
}

// Either all listed ids are handled or the commit is not reached. An id that is unknown, belongs
// to another project or is not a parked row deletes nothing and is no error. With ids 7, 7 and 9,
// where 7 is parked and 9 is a "started" row, the result is 1.
Result<std::int64_t> dismiss_parked(db::Connection& c, const std::string& project_id,
                                    const std::vector<std::int64_t>& ids) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::unexpected(prefixed("begin night_log dismiss transaction: ", tx.error()));
  std::int64_t total = 0;
  auto remove = [&](std::int64_t id) -> Result<void> {
    // The project and kind conditions keep a stray id from removing another project's rows or the
    // "started" and "ended" history.
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("DELETE FROM night_log WHERE id = ?1 AND "
                                                "project_id = ?2 AND kind = ?3"));
    TRY(s.bind(1, id));
    TRY(s.bind(2, project_id));
    TRY(s.bind(3, "parked"));
    TRY(s.run());
    total += c.changes();
    return {};
  };
  for (std::int64_t id : ids)
    if (auto r = remove(id); !r)
      return std::unexpected(prefixed("DELETE night_log parked row: ", r.error()));
  if (auto r = tx->commit(); !r)
    return std::unexpected(prefixed("commit night_log dismiss transaction: ", r.error()));
  return total;
}

rt::Task<Result<Switched>> switch_on(db::PoolHandle pool, std::string project_id, bool enabled,
                                     std::int64_t at) {
  auto job = [project_id, enabled, at](db::Connection& c) {
    return switch_night_mode(c, project_id, enabled, at);
  };
  co_return co_await pool.run(std::move(job));
}

// The limit is checked once the pool is had, before anything is touched.
rt::Task<Result<std::int64_t>> dismiss_on(db::PoolHandle pool, std::string project_id,
                                          std::vector<std::int64_t> ids) {
  // 500 ids pass and 501 are refused. As this runs after the pool has been obtained, a missing
  // pool is reported ahead of a list that is too long.
  if (ids.size() > kNightLogDismissMax)
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("night log: dismiss accepts at most {} ids, got {}",
                               kNightLogDismissMax, ids.size()));
  auto job = [project_id, ids = std::move(ids)](db::Connection& c) {
    return dismiss_parked(c, project_id, ids);
  };
  co_return co_await pool.run(std::move(job));
}

}  // namespace

rt::Task<Result<void>> night_mode_set(Registry registry, std::string project_id, bool enabled) {
  // Taken once at the start, so the log row carries the time of the command and not the time a
  // connection became free.
  const std::int64_t at = db::night_log_now_ms();
  auto op = [project_id, enabled, at](db::PoolHandle pool) {
    return switch_on(std::move(pool), project_id, enabled, at);
  };
  auto switched = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!switched) co_return std::unexpected(std::move(switched).error());
  // The same condition as for the log row, so trace and row appear together. A project without a
  // row gets neither, and the command still succeeds.
  if (switched->found && switched->was_on != enabled)
    decision_trace::record_decision_trace(
        "night-mode-changed", boost::json::object{{"project_id", project_id}, {"enabled", enabled}});
  co_return Result<void>{};
}

rt::Task<Result<std::vector<NightLogRow>>> night_log_read(Registry registry,
                                                            std::string project_id,
                                                            std::optional<std::int64_t> limit) {
  // An absent limit gives 200, 0 or -5 gives 1, and 10000 gives 500.
  const std::int64_t rows = std::clamp(limit.value_or(kNightLogReadDefault), std::int64_t{1},
                                       kNightLogReadMax);
  auto op = [project_id, rows](db::PoolHandle pool) {
    auto job = [project_id, rows](db::Connection& c) { return read_night_log(c, project_id, rows); };
    return pool.run(std::move(job));
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<std::int64_t>> night_log_dismiss(Registry registry, std::string project_id,
                                                 std::vector<std::int64_t> ids) {
  // The lambda is not mutable, so ids goes on as a copy and the op keeps its own list.
  auto op = [project_id, ids = std::move(ids)](db::PoolHandle pool) {
    return dismiss_on(std::move(pool), project_id, ids);
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

}  // namespace qb::usage
