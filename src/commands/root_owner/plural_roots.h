#pragma once
// Every project's registered folder at once, for lists that cover all projects.

#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::root_owner {

enum class RootKind { ProjectIdentity, WorkingRoot, VerificationView };

struct PluralRoot {
  std::string project_id;
  std::filesystem::path folder;
  RootKind job = RootKind::ProjectIdentity;
};

// Project identity only: a working root and a verification view belong to one
// turn. Errors: "SELECT projects.path: {e}", or the refusal of another kind.
Result<std::vector<PluralRoot>> resolve_plural_roots(db::Connection& conn, RootKind kind);

}  // namespace qb::root_owner
