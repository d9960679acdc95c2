/*
 * Builds the project list from two reads on one connection: the project rows, then the root
 * folders, joined in memory by project id. The rows set the order and the folders fill in the
 * path. A failure of either read fails the whole list, while a row without a folder is skipped
 * with a warning.
 */
#include "projects/list_extended.h"

#include <map>

#include "db/plural_roots.h"
#include "log/log.h"

namespace qb::projects {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::list_extended";

Result<std::vector<ProjectExtendedRow>> list_on(db::Connection& conn) {
  // Wrapped in a lambda so that prepare and step errors leave through one place and get the same
  // prefix.
  auto read = [&]() -> Result<std::vector<ProjectExtendedRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT id, name, last_active_at, template, archived FROM "
                                  "projects ORDER BY last_active_at DESC"));
    std::vector<ProjectExtendedRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      ProjectExtendedRow r;
      r.id = s.column_text(0);
      r.name = s.column_text(1);
      r.last_active_at_seconds = s.column_int64(2);
      if (!s.column_is_null(3)) r.template_label = s.column_text(3);
      r.archived = s.column_int64(4) != 0;
      rows.push_back(std::move(r));
    }
    return rows;
  };
  auto rows = read();
  if (!rows) return std::unexpected(prefixed("SELECT projects (extended): ", rows.error()));

  ASSIGN_OR_RETURN(auto roots, db::resolve_plural_roots(conn, db::RootJob::ProjectIdentity));
  std::map<std::string, std::string, std::less<>> folders;
  // emplace keeps the first folder if an id comes twice.
  for (auto& root : roots) folders.emplace(root.project_id, root.folder.string());

  std::vector<ProjectExtendedRow> listed;
  // Walks the rows, not the map, to keep the newest-first order.
  for (auto& r : *rows) {
    auto it = folders.find(r.id);
    if (it == folders.end()) {
      QB_WARN(kTarget, "projects_list_extended: project row has no identity root, skipping",
              {"project_id", r.id});
      continue;
    }
    r.path = it->second;
    listed.push_back(std::move(r));
  }
  return listed;
}

}  // namespace

rt::Task<Result<std::vector<ProjectExtendedRow>>> projects_list_extended(
    cmd::State<db::PoolRegistry> db) {
  auto op = [](db::PoolHandle pool) { return pool.run(list_on); };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::projects
