/*
 * Writes a single integer column of a project's row through the app database pool. The two public
 * setters turn their argument into a number and hand it, with a column name fixed in the code, to
 * one shared coroutine. That coroutine builds the UPDATE and runs it on a pooled connection.
 */
#include "board/lane_settings.h"

#include <algorithm>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

rt::Task<Result<void>> update_setting(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string column, std::int64_t value,
                                      std::string project_id) {
  // The column name is joined into the SQL because a placeholder can stand for a value but not for
  // an identifier; it must stay a constant chosen in the code. The value and the project id are
  // bound.
  auto op = [column = std::move(column), value,
             project_id = std::move(project_id)](db::PoolHandle pool) {
    auto work = [column, value, project_id](db::Connection& c) -> Result<void> {
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("UPDATE projects SET " + column + " = ?1 WHERE id = ?2"));
        TRY(s.bind(1, value));
        TRY(s.bind(2, project_id));
        return s.run();
      };
      // Running the steps through one lambda lets a failed prepare, bind or run get the same
      // prefix in one place.
      auto done = run();
      if (!done) return std::unexpected(prefixed("UPDATE projects." + column + ": ", done.error()));
      return done;
    };
    return pool.run(std::move(work));
  };
  auto done = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!done && done.error().message() != db::kAppDbNotInitializedText &&
      !done.error().message().starts_with("UPDATE projects."))
    co_return std::unexpected(prefixed("UPDATE projects." + column + ": ", done.error()));
  co_return done;
}

}  // namespace

unsigned clamp_max_lanes(std::uint8_t requested) {
  return std::clamp<unsigned>(requested, 1, 3);
}

rt::Task<Result<void>> set_project_parallel_enabled(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id, bool enabled) {
  // Stored as the integer 1 or 0, since SQLite has no boolean type.
  co_return co_await update_setting(std::move(registry), "parallel_enabled", enabled ? 1 : 0,
                                    std::move(project_id));
}

rt::Task<Result<void>> set_project_max_lanes(std::shared_ptr<const db::PoolRegistry> registry,
                                             std::string project_id, std::uint8_t max_lanes) {
  co_return co_await update_setting(std::move(registry), "max_lanes", clamp_max_lanes(max_lanes),
                                    std::move(project_id));
}

}  // namespace qb::course
