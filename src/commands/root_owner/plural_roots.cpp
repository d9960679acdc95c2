/*
 * Lists the id and folder of every row in projects as PluralRoot values. A kind other than
 * ProjectIdentity is refused before the connection is used, and the refusal names the kind that
 * was asked for.
 */
#include "commands/root_owner/plural_roots.h"

#include <fmt/format.h>

namespace qb::root_owner {

Result<std::vector<PluralRoot>> resolve_plural_roots(db::Connection& conn, RootKind kind) {
  if (kind != RootKind::ProjectIdentity) {
    std::string_view name = kind == RootKind::WorkingRoot ? "working-root" : "verification-view";
    return fail(ErrorKind::InvalidInput,
                fmt::format("plural root resolution is defined only for project-identity, not for "
                            "{}. A working root and a verification view are per-TURN values, so "
                            "there is no such thing as every turn's working root.",
                            name));
  }
  // Prepare and step can both fail; collecting them in one lambda lets a single check below prefix
  // either error.
  auto run = [&]() -> Result<std::vector<PluralRoot>> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT id, path FROM projects"));
    std::vector<PluralRoot> roots;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      // job keeps its default, ProjectIdentity, the only kind that gets this far.
      roots.push_back({s.column_text(0), std::filesystem::path(s.column_text(1))});
    }
    return roots;
  };
  auto roots = run();
  if (!roots) return std::unexpected(prefixed("SELECT projects.path: ", roots.error()));
  return roots;
}

}  // namespace qb::root_owner
