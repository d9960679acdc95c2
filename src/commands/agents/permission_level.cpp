/*
 * Reads one project's permission level from the app database and answers with
 * kDefaultPermissionLevel on each path that yields no stored value, so callers get plain text and
 * have no error to handle.
 */
#include "commands/agents/permission_level.h"

#include <optional>
#include <utility>

#include "db/pool_registry.h"

namespace qb::agents {

rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id) {
  if (!app) co_return std::string(kDefaultPermissionLevel);
  auto registry = app->get<db::PoolRegistry>();
  if (!registry) co_return std::string(kDefaultPermissionLevel);
  auto read = [project_id](db::PoolHandle pool) -> rt::Task<Result<std::optional<std::string>>> {
    auto job = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("SELECT permission_level FROM project_state WHERE project_id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // A missing row and a NULL column both count as a successful read of nothing, kept apart
      // from a database error until the end.
      if (!row || s.column_is_null(0)) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    };
    co_return co_await pool.run(std::move(job));
  };
  auto level = co_await db::with_app_db_pool(*registry, std::move(read));
  // The failed read and the empty one meet here; stored text is returned as it stands.
  if (!level || !*level) co_return std::string(kDefaultPermissionLevel);
  co_return std::move(**level);
}

}  // namespace qb::agents
