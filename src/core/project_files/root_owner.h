#pragma once
// The folder a project is registered under (`projects.path`), for requests
// that name only the project. The views that can answer another folder (a
// turn's working root, the tree a verification reads) are history's
// root_owner_for_view over a RootOwnerRequest.

#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "util/error.h"

namespace qb::worktree {

// Errors: "project not found: {id}" (NotFound), or "SELECT projects.path:
// {database error}".
Result<std::filesystem::path> root_owner_for_view(db::Connection& conn,
                                                  std::string_view project_id);

}  // namespace qb::worktree
