#pragma once
// A card's own role, and the two small texts the phase gate lists items with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/role_id/role_id.h"

namespace qb::agents {

// The trimmed role of the first card with this id, read as a role id; the
// fallback without a card id, a readable board, such a card or a role on it.
RoleId card_role_or(std::string_view board_text, std::optional<std::string_view> card_id,
                    RoleId fallback);

// "  - {text}"
std::string bullet_line(std::string_view text);

// Per value, its text `title`, else its text `name`, else its text `id`;
// values with none of them are left out.
std::vector<std::string> item_label(const std::vector<boost::json::value>& items);

}  // namespace qb::agents
