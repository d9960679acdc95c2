/*
 * Links a project to the default servers with a single INSERT from a SELECT on the caller's
 * connection, after refusing a blank project id.
 */
#include "projects/plugins/custom_mcp.h"

#include "util/text.h"

namespace qb::plugins {

Result<void> attach_defaults_inner(db::Connection& conn, std::string_view project_id) {
  // Any Unicode white space counts, as for every id of the library's links.
  if (trim_white_space(project_id).empty())
    return fail(ErrorKind::InvalidInput, "custom_mcp: project id is required");
  // Prepare, bind and run share this lambda so that a failure in any of them gets the same prefix
  // below.
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("INSERT OR IGNORE INTO custom_mcp_server_projects (server_id, "
                                  "project_id) SELECT s.id, ?1 FROM custom_mcp_servers s WHERE "
                                  "s.connect_by_default = 1"));
    TRY(s.bind(1, project_id));
    return s.run();
  };
  auto done = run();
  if (!done)
    return std::unexpected(prefixed("custom_mcp: default attachment failed: ", done.error()));
  return done;
}

}  // namespace qb::plugins
