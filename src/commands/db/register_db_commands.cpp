#include <cstdint>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/pool_registry.h"
#include "db/retention.h"

namespace qb::commands {

void register_db_commands(cmd::CommandTable& table) {
  table.implement("db_retention_run_now", {"state"},
                  [](cmd::State<db::PoolRegistry> registry) -> rt::Task<Result<std::int64_t>> {
                    const bool skip = db::retention_skips_compaction();
                    auto pass = [skip](db::PoolHandle pool) {
                      return db::run_db_retention(std::move(pool), skip);
                    };
                    auto deleted = co_await db::with_app_db_pool(*registry, std::move(pass));
                    co_return deleted;
                  });
  table.implement("db_fts_rebuild", {"state"},
                  [](cmd::State<db::PoolRegistry> registry) -> rt::Task<Result<void>> {
                    auto rebuild = [](db::PoolHandle pool) {
                      return db::ensure_messages_fts(std::move(pool));
                    };
                    auto rebuilt = co_await db::with_app_db_pool(*registry, std::move(rebuild));
                    co_return rebuilt;
                  });
}

}  // namespace qb::commands
