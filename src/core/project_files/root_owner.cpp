/*
 * Looks up one project's folder in the projects table and reports a failed query and a lookup
 * without a path as different errors.
 */
#include "core/project_files/root_owner.h"

#include <fmt/format.h>

namespace qb::worktree {

Result<std::filesystem::path> root_owner_for_view(db::Connection& conn,
                                                  std::string_view project_id) {
  auto read = [&]() -> Result<std::optional<std::filesystem::path>> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT path FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // A NULL path counts as a missing row, so both end as NotFound.
    if (!row || s.column_is_null(0)) return std::nullopt;
    return std::filesystem::path(s.column_text(0));
  };
  auto path = read();
  // The database error keeps its kind; only its message gains a prefix.
  if (!path)
    return fail(path.error().kind(),
                fmt::format("SELECT projects.path: {}", path.error().message()));
  if (!*path) return fail(ErrorKind::NotFound, fmt::format("project not found: {}", project_id));
  return std::move(**path);
}

}  // namespace qb::worktree
