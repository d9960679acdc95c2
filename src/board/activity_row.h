#pragma once
// The inbox row a park leaves for the user: one warning mention of the local
// user, naming the card it is about.

#include <optional>
#include <string_view>

#include "db/connection.h"
#include "util/error.h"

namespace qb::course {

Result<void> insert_warn_mention(db::Connection& conn, std::string_view project_id,
                                 std::string_view title, std::string_view sub,
                                 std::optional<std::string_view> element_ref);

}  // namespace qb::course
