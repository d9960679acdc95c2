/*
 * Each command wraps its database work in a callable that takes a pool handle, lets
 * with_app_db_pool run it, and answers that result unchanged.
 */
#include "commands/db/maintenance.h"

#include <utility>

#include "db/retention.h"

namespace qb::db_maintenance {

rt::Task<Result<std::int64_t>> db_retention_run_now(Registry registry) {
  // Read before the pool is requested and captured by value, so the pass carries its own copy.
  const bool skip = db::retention_skips_compaction();
  auto pass = [skip](db::PoolHandle pool) { return db::run_db_retention(std::move(pool), skip); };
  auto deleted = co_await db::with_app_db_pool(*registry, std::move(pass));
  co_return deleted;
}

rt::Task<Result<void>> db_fts_rebuild(Registry registry) {
  auto rebuild = [](db::PoolHandle pool) { return db::ensure_messages_fts(std::move(pool)); };
  auto rebuilt = co_await db::with_app_db_pool(*registry, std::move(rebuild));
  co_return rebuilt;
}

}  // namespace qb::db_maintenance
