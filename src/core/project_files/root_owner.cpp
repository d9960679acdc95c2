#include "core/project_files/root_owner.h"

namespace qb::worktree {

Result<std::filesystem::path> root_owner_for_view(db::Connection& conn,
                                                  std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT path FROM projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row || s.column_is_null(0))
    return fail(ErrorKind::NotFound, "unknown project: " + std::string(project_id));
  return std::filesystem::path(s.column_text(0));
}

}  // namespace qb::worktree
