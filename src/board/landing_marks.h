#pragma once
// What a landing records on its card: the integration stamp (merged, conflict
// or blocked, with detail, branch and time) and the landing park of a card
// whose landing is paused. Both run under course_write_lock, log their own
// failures and leave the board as it was on any of them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// The longest prefix of at most `limit` bytes that ends between two characters.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// Stamps {status, detail (at most 2000 bytes), branch, at} on the card; a
// merge (in any letter case) also clears the unverifiable marks.
rt::Task<void> set_card_integration(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string project_id, std::string card_id, std::string status,
                                    std::optional<std::string> detail,
                                    std::optional<std::string> branch);

// A done card is held back with `landingBlocked`; any other card is blocked
// with `blockedSource` "landing".
rt::Task<void> park_card_landing(std::shared_ptr<const db::PoolRegistry> registry,
                                 std::string project_id, std::string card_id, std::string reason);

}  // namespace qb::course
