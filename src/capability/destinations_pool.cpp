/*
 * Finds the application's database pool and uses it to turn a folder, or its absence, into a
 * project id. The lookup passes pool errors on unchanged and otherwise runs its query as a job on
 * the pool.
 */
#include "capability/destinations_pool.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/pool_registry.h"

namespace qb::publish {

Result<db::PoolHandle> destinations_db_pool(const ManagedState* app) {
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  if (!registry) return fail(ErrorKind::Unavailable, std::string(kDbNotReady));
  // Held while the registry is searched and the handle copied out; it ends with this function,
  // before any query runs.
  std::shared_lock lock(registry->mutex);
  const db::PoolHandle* pool = db::app_db_pool(registry->pools);
  if (pool == nullptr) return fail(ErrorKind::Unavailable, std::string(kPoolUnavailable));
  return *pool;
}

rt::Task<Result<std::string>> resolve_project_for_path(std::shared_ptr<const ManagedState> app,
                                                       std::optional<std::string> folder) {
  auto pool = destinations_db_pool(app.get());
  if (!pool) co_return std::unexpected(std::move(pool).error());
  auto job = [folder](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare(folder ? "SELECT id FROM projects WHERE path = ? LIMIT 1"
                                      : "SELECT id FROM projects ORDER BY last_opened_at DESC "
                                        "LIMIT 1"));
    // Only the path query has a placeholder, so the bind follows the same condition that chose the
    // SQL.
    if (folder) TRY(s.bind(1, *folder));
    ASSIGN_OR_RETURN(bool row, s.step());
    // No row is an error here, not an empty id.
    if (!row) {
      if (folder) return fail(ErrorKind::NotFound, "no project found for path: " + *folder);
      return fail(ErrorKind::NotFound, "no project context for deploy");
    }
    return s.column_text(0);
  };
  co_return co_await pool->run(std::move(job));
}

}  // namespace qb::publish
