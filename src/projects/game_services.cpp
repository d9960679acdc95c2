/*
 * Stores the service pieces of a project, one row per project and kind, in the app database. Each
 * public call validates its kind or state where it takes one, describes its SQL and values as a
 * OneStatement, and passes that to run_change for writes without a result or to run_select for
 * rows. Both runners execute on a pooled connection and put the statement's prefix on any error.
 * No call spans more than one statement, so a sequence of calls is not atomic.
 */
#include "projects/game_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "db/connection.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

namespace {

// check_kind spells this list out again in its error text, so a new kind has to be added in both
// places.
constexpr std::array<std::string_view, 8> kPieceKinds = {
    "auth", "database", "payments", "email", "storage", "push", "cron", "autotest"};
// Repeated by hand in the message of check_state, so keep the two in step.
constexpr std::array<std::string_view, 3> kPieceStates = {"unset", "setup", "live"};

// The order is a contract with row_of, which reads by position. Adding or moving a column here
// means renumbering there.
constexpr std::string_view kColumns =
    "id, project_id, kind, state, provider, config_json, created_at, updated_at";

// Runs before a statement is built, so an unknown kind costs no database work and is reported as
// InvalidInput, distinct from a piece that does not exist.
Result<void> check_kind(std::string_view kind) {
  if (std::ranges::find(kPieceKinds, kind) != kPieceKinds.end()) return {};
  return fail(ErrorKind::InvalidInput,
              fmt::format("invalid piece kind '{}'; expected one of "
                          "auth/database/payments/email/storage/push/cron/autotest (T-15-03 layer "
                          "1 rejection)",
                          kind));
}

Result<void> check_state(std::string_view state) {
  if (std::ranges::find(kPieceStates, state) != kPieceStates.end()) return {};
  return fail(ErrorKind::InvalidInput,
              fmt::format("invalid piece state '{}'; expected one of unset/setup/live (T-15-03 "
                          "layer 1 rejection)",
                          state));
}

// The statement must be standing on a row whose columns were selected or returned through
// kColumns.
PieceRow row_of(db::Statement& s) {
  PieceRow r;
  r.id = s.column_text(0);
  r.project_id = s.column_text(1);
  r.kind = s.column_text(2);
  r.state = s.column_text(3);
  // The one column tested for NULL: an unset provider stays nullopt and is not confused with an
  // empty text.
  if (!s.column_is_null(4)) r.provider = s.column_text(4);
  r.config_json = s.column_text(5);
  r.created_at = s.column_text(6);
  r.updated_at = s.column_text(7);
  return r;
}

// One statement whose ?1.. are `binds` (NULL for nullopt), under `prefix` on
// failure. `sql` is this file's own text.
struct OneStatement {
  // Caller values never go into this text; they travel in binds and need no quoting.
  std::string sql;
  std::string prefix;
  // Position matters: element 0 is ?1, element 1 is ?2, and so on, so the list must follow the
  // numbering in the SQL and not the order of the function's parameters.
  std::vector<std::optional<std::string>> binds;
};

Result<db::Statement> prepared(db::Connection& c, const OneStatement& one) {
  ASSIGN_OR_RETURN(db::Statement s, c.prepare(one.sql));
  for (std::size_t i = 0; i < one.binds.size(); ++i) {
    // SQL parameters count from 1. For piece_get, i = 0 binds the project to ?1 and i = 1 binds
    // the kind to ?2.
    const int index = static_cast<int>(i) + 1;
    if (one.binds[i]) {
      TRY(s.bind(index, *one.binds[i]));
    } else {
      TRY(s.bind_null(index));
    }
  }
  return s;
}

// Reports only whether the statement ran. No count of changed rows is taken here, so callers are
// not told whether an update or delete matched a piece.
rt::Task<Result<void>> run_change(PieceDb db, OneStatement one) {
  auto op = [one = std::move(one)](db::PoolHandle pool) {
    // Copies one instead of moving it: the captures of the outer lambda are const, and the job
    // needs data of its own.
    return pool.run([one](db::Connection& c) -> Result<void> {
      // The inner lambda collects failures from preparing, binding and running, so that each gets
      // the prefix once.
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s, prepared(c, one));
        return s.run();
      };
      if (auto done = run(); !done) return std::unexpected(prefixed(one.prefix, done.error()));
      return {};
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

// Every row the statement gives; `want_one` refuses none.
rt::Task<Result<std::vector<PieceRow>>> run_select(PieceDb db, OneStatement one, bool want_one) {
  auto op = [one = std::move(one), want_one](db::PoolHandle pool) {
    return pool.run([one, want_one](db::Connection& c) -> Result<std::vector<PieceRow>> {
      auto run = [&]() -> Result<std::vector<PieceRow>> {
        ASSIGN_OR_RETURN(db::Statement s, prepared(c, one));
        std::vector<PieceRow> rows;
        // Steps until the statement has no more rows. An error midway discards the rows read so
        // far, so a caller never gets a partial list.
        for (;;) {
          ASSIGN_OR_RETURN(bool row, s.step());
          if (!row) break;
          rows.push_back(row_of(s));
        }
        // Raised inside run so that the missing row gets the statement's prefix like other errors.
        if (want_one && rows.empty()) return fail(ErrorKind::NotFound, "Query returned no rows");
        return rows;
      };
      auto rows = run();
      if (!rows) return std::unexpected(prefixed(one.prefix, rows.error()));
      return std::move(*rows);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

// Passing true is what makes front() valid: an empty result has already become NotFound. Rows
// after the first would be dropped.
rt::Task<Result<PieceRow>> first_of(PieceDb db, OneStatement one) {
  auto rows = co_await run_select(std::move(db), std::move(one), true);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_return std::move(rows->front());
}

}  // namespace

// Takes no kind, so there is nothing to validate. A project without pieces gives an empty list and
// no error, and the rows come in the order of the kind text, not that of kPieceKinds.
rt::Task<Result<std::vector<PieceRow>>> piece_list_by_project(PieceDb db, std::string project_id) {
  OneStatement one{
      .sql = fmt::format("SELECT {} FROM piece WHERE project_id = ?1 ORDER BY kind ASC", kColumns),
      .prefix = "SELECT piece (list): ",
      .binds = {std::move(project_id)}};
  co_return co_await run_select(std::move(db), std::move(one), false);
}

rt::Task<Result<PieceRow>> piece_get(PieceDb db, std::string project_id, std::string kind) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  OneStatement one{
      .sql = fmt::format("SELECT {} FROM piece WHERE project_id = ?1 AND kind = ?2", kColumns),
      .prefix = "SELECT piece (get): ",
      .binds = {std::move(project_id), std::move(kind)}};
  co_return co_await first_of(std::move(db), std::move(one));
}

// The first call inserts a row and leaves state, provider and config to the table's defaults. A
// later call for the same pair only touches updated_at, and the fresh UUID is discarded. RETURNING
// hands back the stored row in both cases, so callers must use the id from the result.
rt::Task<Result<PieceRow>> piece_upsert(PieceDb db, std::string project_id, std::string kind) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  OneStatement one{
      .sql = fmt::format("INSERT INTO piece (id, project_id, kind) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(project_id, kind) DO UPDATE SET updated_at = datetime('now') "
                         "RETURNING {}",
                         kColumns),
      .prefix = "UPSERT piece: ",
      .binds = {new_uuid_v4(), std::move(project_id), std::move(kind)}};
  co_return co_await first_of(std::move(db), std::move(one));
}

// Any listed state may follow any other; the current one is not read. The new state is ?1, so it
// comes first in the binds although it is the last parameter.
rt::Task<Result<void>> piece_set_state(PieceDb db, std::string project_id, std::string kind,
                                       std::string state) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  if (auto ok = check_state(state); !ok) co_return std::unexpected(std::move(ok).error());
  OneStatement one{.sql = "UPDATE piece SET state = ?1, updated_at = datetime('now') WHERE "
                          "project_id = ?2 AND kind = ?3",
                   .prefix = "UPDATE piece.state: ",
                   .binds = {std::move(state), std::move(project_id), std::move(kind)}};
  co_return co_await run_change(std::move(db), std::move(one));
}

rt::Task<Result<void>> piece_set_provider(PieceDb db, std::string project_id, std::string kind,
                                          std::string provider) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  // An empty provider is the way to clear the column: stored stays nullopt, prepared binds NULL,
  // and row_of later reports no provider.
  std::optional<std::string> stored;
  if (!provider.empty()) stored = std::move(provider);
  OneStatement one{.sql = "UPDATE piece SET provider = ?1, updated_at = datetime('now') WHERE "
                          "project_id = ?2 AND kind = ?3",
                   .prefix = "UPDATE piece.provider: ",
                   .binds = {std::move(stored), std::move(project_id), std::move(kind)}};
  co_return co_await run_change(std::move(db), std::move(one));
}

// Replaces the stored text as a whole. Nothing is merged and the JSON is not parsed here, so a
// caller changing one setting must pass the complete configuration.
rt::Task<Result<void>> piece_patch_config(PieceDb db, std::string project_id, std::string kind,
                                          std::string config_json) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  OneStatement one{.sql = "UPDATE piece SET config_json = ?1, updated_at = datetime('now') WHERE "
                          "project_id = ?2 AND kind = ?3",
                   .prefix = "UPDATE piece.config_json: ",
                   .binds = {std::move(config_json), std::move(project_id), std::move(kind)}};
  co_return co_await run_change(std::move(db), std::move(one));
}

// Removes the row with its state, provider and config. A later piece_upsert for the same pair
// starts over with a new id.
rt::Task<Result<void>> piece_delete(PieceDb db, std::string project_id, std::string kind) {
  if (auto ok = check_kind(kind); !ok) co_return std::unexpected(std::move(ok).error());
  OneStatement one{.sql = "DELETE FROM piece WHERE project_id = ?1 AND kind = ?2",
                   .prefix = "DELETE piece: ",
                   .binds = {std::move(project_id), std::move(kind)}};
  co_return co_await run_change(std::move(db), std::move(one));
}

}  // namespace qb::projects
