/*
 * Reads and changes a project's mode columns and its collaborators in the app database. The
 * getters share one helper that answers with a default when there is no stored value. The setters
 * resolve or check their input before touching the database, then hand the value to the shared
 * column writer or, for collaborators, to one transaction. Database work is passed as a callable
 * to the pool, so the callables own copies of the data they use.
 */
#include "projects/modes.h"

#include <fmt/format.h>

#include "db/connection.h"
#include "projects/project_columns.h"
#include "projects/project_record.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

namespace {

// The column names are this file's own constants, never outside text.
rt::Task<Result<std::string>> read_mode(cmd::State<db::PoolRegistry> db, std::string_view column,
                                        std::string project_id, std::string fallback) {
  // A column name cannot be a bound parameter, so it is formatted into the SQL; the project id is
  // bound.
  const std::string sql = fmt::format("SELECT {} FROM projects WHERE id = ?1", column);
  auto op = [sql, project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([sql, project_id](db::Connection& c) -> Result<std::optional<std::string>> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // No row and a NULL column look alike to the caller. An empty text is a value and is
      // returned as it is.
      if (!row || s.column_is_null(0)) return std::optional<std::string>{};
      return std::optional<std::string>(s.column_text(0));
    });
  };
  auto got = co_await db::with_app_db_pool(*db, std::move(op));
  // A database error also ends in the fallback, so although the getters return a Result, a failed
  // read looks the same as a column that was never set.
  if (!got || !*got) co_return fallback;
  co_return std::move(**got);
}

// Adds or updates the listed people and leaves stored ones who are not in the list untouched. If
// an email comes twice, the later role wins; an empty list commits without a change.
Result<void> upsert_on(db::Connection& c, const std::string& project_id,
                       const std::vector<CollaboratorInput>& list) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::unexpected(prefixed("begin tx: ", tx.error()));
  for (const auto& one : list) {
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO project_collaborators (id, project_id, email, role) "
                                 "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(project_id, email) DO "
                                 "UPDATE SET role = excluded.role"));
      // The fresh id matters for a new row. On a conflict the update changes just the role, so the
      // existing row keeps its id.
      TRY(s.bind(1, new_project_id()));
      TRY(s.bind(2, project_id));
      TRY(s.bind(3, one.email));
      TRY(s.bind(4, one.role));
      return s.run();
    };
    // Returns before commit is reached, so one failing row keeps the whole list from being
    // committed.
    if (auto done = run(); !done)
      return std::unexpected(prefixed("INSERT project_collaborators: ", done.error()));
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(prefixed("commit tx: ", committed.error()));
  return {};
}

}  // namespace

// "standard" is the answer when nothing is stored or the read fails.
rt::Task<Result<std::string>> project_get_quality_tier(cmd::State<db::PoolRegistry> db,
                                                       std::string project_id) {
  co_return co_await read_mode(std::move(db), "quality_tier", std::move(project_id), "standard");
}

rt::Task<Result<std::string>> project_get_deploy_mode(cmd::State<db::PoolRegistry> db,
                                                      std::string project_id) {
  co_return co_await read_mode(std::move(db), "deploy_mode", std::move(project_id), "local");
}

rt::Task<Result<std::string>> project_get_project_kind(cmd::State<db::PoolRegistry> db,
                                                       std::string project_id) {
  co_return co_await read_mode(std::move(db), "project_kind", std::move(project_id), "web");
}

rt::Task<Result<void>> project_set_deploy_mode(cmd::State<db::PoolRegistry> db,
                                               std::string project_id, std::string deploy_mode) {
  // What gets stored is the resolver's result, not the caller's text; a refused value returns
  // before the database is used.
  auto value = resolve_deploy_mode(deploy_mode);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return co_await store_project_column(db.shared(), "deploy_mode", std::move(project_id),
                                          std::move(*value));
}

rt::Task<Result<void>> project_set_project_kind(cmd::State<db::PoolRegistry> db,
                                                std::string project_id, std::string project_kind) {
  auto value = resolve_project_kind(project_kind);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return co_await store_project_column(db.shared(), "project_kind", std::move(project_id),
                                          std::move(*value));
}

rt::Task<Result<void>> project_collaborators_set(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id,
                                                 std::vector<CollaboratorInput> collaborators) {
  // All roles are checked before any write. The comparison is exact, so "admin" is refused, and
  // one bad role rejects the whole list.
  for (const auto& one : collaborators)
    if (one.role != "Admin" && one.role != "Member")
      co_return fail(ErrorKind::InvalidInput, "invalid collaborator role: must be Admin or Member");
  auto op = [project_id = std::move(project_id),
             list = std::move(collaborators)](db::PoolHandle pool) {
    // The inner lambda takes its own copies, so it does not depend on the outer one staying alive.
    return pool.run(
        [project_id, list](db::Connection& c) { return upsert_on(c, project_id, list); });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

// Oldest first, with the email as a tie-breaker so that rows created at the same time keep a
// stable order. A project without collaborators, or an unknown id, gives an empty list. The status
// comes from the table; upsert_on does not set it.
rt::Task<Result<std::vector<CollaboratorRow>>> project_collaborators_list(
    cmd::State<db::PoolRegistry> db, std::string project_id) {
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) -> Result<std::vector<CollaboratorRow>> {
      auto read = [&]() -> Result<std::vector<CollaboratorRow>> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("SELECT id, email, role, status FROM project_collaborators "
                                   "WHERE project_id = ?1 ORDER BY created_at ASC, email ASC"));
        TRY(s.bind(1, project_id));
        std::vector<CollaboratorRow> rows;
        for (;;) {
          ASSIGN_OR_RETURN(bool row, s.step());
          if (!row) break;
          // Filled by position: the SELECT's column order must match the field order of
          // CollaboratorRow. As these are all texts, a swap would still compile.
          rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)});
        }
        return rows;
      };
      auto rows = read();
      if (!rows) return std::unexpected(prefixed("SELECT project_collaborators: ", rows.error()));
      return std::move(*rows);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::projects
