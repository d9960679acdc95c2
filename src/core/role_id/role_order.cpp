/*
 * Reads a project's stored role order and turns its text into seat entries or a set of roles. Both
 * database routes share read_column and put the same prefix on its errors; one uses the caller's
 * connection, the other borrows one through the pool registry. The two readings share string_list
 * and never report bad text: they fall back to the coder.
 */
#include "core/role_id/role_order.h"

#include "core/role_id/seat_key.h"
#include "util/json/parse.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

// The entries of a JSON array of texts, or nothing.
std::optional<std::vector<std::string>> string_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : value->get_array()) {
    // One entry that is not a string discards the whole list: ["tester", 3] gives nothing, not a
    // list of one.
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return out;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

constexpr std::string_view kSelectPrefix = "SELECT projects.role_order_json: ";

Result<std::optional<std::string>> read_column(db::Connection& conn, std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   conn.prepare("SELECT role_order_json FROM projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  // A missing row and a NULL column give the same empty success, so callers can't tell an unknown
  // project from one without an order.
  if (!row || s.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

}  // namespace

Result<std::optional<std::string>> select_role_order_json(db::Connection& conn,
                                                          std::string_view project_id) {
  auto got = read_column(conn, project_id);
  if (!got) return std::unexpected(prefixed(kSelectPrefix, got.error()));
  return got;
}

rt::Task<Result<std::optional<std::string>>> fetch_role_order_json(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  // Must come before the registry is dereferenced at the end of this coroutine.
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(kNoDatabaseStateText));
  // A take that timed out is a database error of the read as well.
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<std::optional<std::string>>> {
    // The job carries its own copy of the id, so it does not depend on a view into the caller's
    // text.
    auto job = [project_id](db::Connection& conn) { return read_column(conn, project_id); };
    auto got = co_await pool.run(std::move(job));
    if (!got) co_return std::unexpected(prefixed(kSelectPrefix, got.error()));
    co_return got;
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

std::vector<std::string> role_order_or_default(std::string_view role_order_json) {
  std::vector<std::string> kept;
  if (auto entries = string_list(role_order_json))
    for (auto& e : *entries)
      if (!blank(e)) kept.push_back(std::move(e));
  if (kept.empty()) kept.emplace_back("coder");
  return kept;
}

// The set drops duplicates and sorts by RoleId's comparison, built-in roles first in enum order,
// so the stored order is lost. Blank entries are not filtered here: [" "] falls back to the coder
// in role_order_or_default, but in this reading it goes through role_id_from_seat_key.
std::set<RoleId> role_set_from_order_json(std::string_view role_order_json) {
  std::set<RoleId> roles;
  if (auto entries = string_list(role_order_json))
    for (const auto& e : *entries) roles.insert(role_id_from_seat_key(e));
  if (roles.empty()) roles.insert(RoleId::coder());
  return roles;
}

}  // namespace qb::agents
