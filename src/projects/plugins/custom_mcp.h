#pragma once
// MCP servers of the user's library and their activation per project.

#include <string_view>

#include "db/connection.h"
#include "util/error.h"

namespace qb::plugins {

// Links the project to every server flagged connect-by-default, on the
// caller's connection (inside its transaction); existing links stay. Errors:
// "custom_mcp: project id is required", "custom_mcp: default attachment failed: {e}".
Result<void> attach_defaults_inner(db::Connection& conn, std::string_view project_id);

}  // namespace qb::plugins
