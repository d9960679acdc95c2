#pragma once
// Parking one card as "blocked" with a reason the user reads on the board: a
// UI verdict (with `blockedSource` "verdict"), a declined command ("Command
// declined", no extra member), the roster. A "done" card is never touched,
// prerequisites are not checked, and the same block twice changes nothing.

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// Members written onto the card after `blockedReason`, in order.
using ExtraMembers = std::vector<std::pair<std::string, boost::json::value>>;

// The first card with this id, unless it is "done" or already blocked with
// the same reason: (new text, true); otherwise (the input text, false).
Result<std::pair<std::string, bool>> flip_card_to_blocked(std::string_view text,
                                                          std::string_view card_id,
                                                          std::string_view reason,
                                                          const ExtraMembers& extra);

enum class BlockedFlip { Blocked, Unchanged, Failed };

rt::Task<BlockedFlip> flip_role_cards_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id, std::string card_id,
                                              std::string reason, std::string source,
                                              ExtraMembers extra);
rt::Task<BlockedFlip> flip_role_cards_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id, std::string card_id,
                                              std::string reason, std::string source);

}  // namespace qb::course
