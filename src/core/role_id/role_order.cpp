#include "core/role_id/role_order.h"

#include "core/role_id/seat_key.h"
#include "util/json/parse.h"

namespace qb::agents {

Result<std::string> fetch_role_order_json(db::Connection& conn, std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   conn.prepare("SELECT role_order_json FROM projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return fail(ErrorKind::NotFound, "unknown project: " + std::string(project_id));
  return s.column_text(0);
}

std::set<RoleId> parse_string_set(std::string_view role_order_json) {
  std::set<RoleId> roles;
  auto value = json::parse(role_order_json);
  if (value && value->is_array()) {
    for (const auto& e : value->get_array()) {
      if (!e.is_string()) {
        roles.clear();
        break;
      }
      roles.insert(
          role_id_from_seat_key(std::string_view(e.get_string().data(), e.get_string().size())));
    }
  }
  if (roles.empty()) roles.insert(RoleId::coder());
  return roles;
}

}  // namespace qb::agents
