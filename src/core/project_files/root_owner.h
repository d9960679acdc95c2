#pragma once
// The folder a project is registered under (`projects.path`), for requests
// that name only the project.

#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "util/error.h"

namespace qb::worktree {

// Errors: "unknown project: {id}", or the database's text.
Result<std::filesystem::path> root_owner_for_view(db::Connection& conn,
                                                  std::string_view project_id);

}  // namespace qb::worktree
