#pragma once
// A project's role order (`projects.role_order_json`, a JSON array of seat
// keys): the read, and two readings that fall back to a crew of one coder
// when the text holds nothing usable.
//
//   auto text = co_await fetch_role_order_json(registry, project_id);  // nothing: no row, NULL
//   auto roles = role_order_or_default(text ? text->value_or("") : "");

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/role_id/role_id.h"
#include "db/connection.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::string_view kFallbackRoleOrder = R"(["coder"])";
inline constexpr std::string_view kNoDatabaseStateText =
    "the SQL plug-in's database state is not registered";

// The column on a connection the caller holds; nothing for a missing row or
// NULL. Errors: "SELECT projects.role_order_json: {e}".
Result<std::optional<std::string>> select_role_order_json(db::Connection& conn,
                                                          std::string_view project_id);

// The same through the application pool. A null registry is
// kNoDatabaseStateText; no application pool, "quillbark.db connection not
// initialized".
rt::Task<Result<std::optional<std::string>>> fetch_role_order_json(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

// The entries as written, blank ones dropped; ["coder"] when the text is not
// a JSON array of texts or nothing is left.
std::vector<std::string> role_order_or_default(std::string_view role_order_json);

// The role ids of the entries' seat keys; the coder alone when the text is
// not a JSON array of texts or the array is empty.
std::set<RoleId> role_set_from_order_json(std::string_view role_order_json);

}  // namespace qb::agents
