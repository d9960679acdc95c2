/*
 * Writes and reads two texts kept in columns of a project's row, without parsing either one here.
 * Both setters go through store_project_column and differ in the column they name; the one for
 * handoff rules also has the dispatcher drop what it holds for that project. The getter runs its
 * own query on a pooled connection.
 */
#include "projects/crew_texts.h"

#include <string_view>

#include "board/dispatcher_map.h"
#include "db/connection.h"
#include "projects/project_columns.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

rt::Task<Result<void>> project_set_handoff_rules(cmd::AppHandle app, std::string project_id,
                                                 std::string rules_json) {
  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));
  // The project id is not moved, because the invalidation below still needs it.
  auto stored = co_await store_project_column(std::move(registry), "handoff_rules_json", project_id,
                                              std::move(rules_json));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // This must follow the write: dropped earlier, the entry could be rebuilt from the old rules.
  // With no dispatcher map in the app state there is nothing to drop.
  if (auto dispatch = app.state().get<agents::DispatcherMap>())
    dispatch->invalidate_project_config(project_id);
  co_return Result<void>{};
}

rt::Task<Result<std::string>> project_get_role_charters(cmd::State<db::PoolRegistry> db,
                                                        std::string project_id) {
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) -> Result<std::string> {
      // Collects every failure, a missing row included, so that one prefix below covers them all.
      auto read = [&]() -> Result<std::string> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("SELECT role_charters_json FROM projects WHERE id = ?1"));
        TRY(s.bind(1, project_id));
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) return fail(ErrorKind::NotFound, "Query returned no rows");
        return s.column_text(0);
      };
      auto got = read();
      if (!got)
        return std::unexpected(prefixed("SELECT projects.role_charters_json: ", got.error()));
      return std::move(*got);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<void>> project_set_role_charters(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id,
                                                 std::string charters_json) {
  // Shared ownership keeps the registry alive for as long as the store runs.
  std::shared_ptr<const db::PoolRegistry> registry = db.shared();
  co_return co_await store_project_column(std::move(registry), "role_charters_json",
                                          std::move(project_id), std::move(charters_json));
}

}  // namespace qb::projects
