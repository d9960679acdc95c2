/*
 * Updates one column of one project row through the app's database pool and puts the column's name
 * before any error.
 */
#include "projects/project_columns.h"

#include <fmt/format.h>

#include "db/connection.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

rt::Task<Result<void>> store_project_column(std::shared_ptr<const db::PoolRegistry> registry,
                                            std::string_view column, std::string project_id,
                                            std::string value) {
  // A column name cannot be a bound parameter, so it becomes part of the SQL; the value and the id
  // are bound.
  const std::string sql = fmt::format("UPDATE projects SET {} = ?1 WHERE id = ?2", column);
  const std::string prefix = fmt::format("UPDATE projects.{}: ", column);
  auto op = [sql, prefix, project_id = std::move(project_id),
             value = std::move(value)](db::PoolHandle pool) {
    // The job holds its own copies, so it does not depend on the lifetime of `op`.
    return pool.run([sql, prefix, project_id, value](db::Connection& c) -> Result<void> {
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
        TRY(s.bind(1, value));
        TRY(s.bind(2, project_id));
        return s.run();
      };
      if (auto done = run(); !done) return std::unexpected(prefixed(prefix, done.error()));
      return {};
    });
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

}  // namespace qb::projects
