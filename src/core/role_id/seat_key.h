#pragma once
// The role a seat key names: a ":" suffix is cut, then the built-in role texts
// give their roles and any other word a custom role.

#include <string_view>

#include "core/role_id/role_id.h"

namespace qb::agents {

RoleId role_id_from_seat_key(std::string_view key);

}  // namespace qb::agents
