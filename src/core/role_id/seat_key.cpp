/*
 * Parses a key up to its first colon, or whole without one.
 */
#include "core/role_id/seat_key.h"

namespace qb::agents {

RoleId role_id_from_seat_key(std::string_view key) {
  return parse_role_id(key.substr(0, key.find(':')));
}

}  // namespace qb::agents
