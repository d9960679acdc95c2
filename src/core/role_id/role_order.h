#pragma once
// A project's role order (`projects.role_order_json`, a JSON array of seat keys).

#include <set>
#include <string>
#include <string_view>

#include "core/role_id/role_id.h"
#include "db/connection.h"
#include "util/error.h"

namespace qb::agents {

// Errors: "unknown project: {id}", or the database's text.
Result<std::string> fetch_role_order_json(db::Connection& conn, std::string_view project_id);

// The role ids of the entries; a text that is not a JSON array of texts, or an
// empty array, gives the coder alone.
std::set<RoleId> parse_string_set(std::string_view role_order_json);

}  // namespace qb::agents
