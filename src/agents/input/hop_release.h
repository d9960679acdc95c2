#pragma once
// Taking a hop stop's park off a card once the user allowed the hop action:
// a blocked card returns to "up-next", a done card loses its landing block.
// Parks made by anything else are left alone.
//
//   co_await hop_release(registry, project_id, card_id);   // failures are logged, never returned

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// The board with the card's hop-stop park removed, and whether anything changed.
Result<std::pair<std::string, bool>> unpark_card_hop_stop(std::string_view board_text,
                                                          std::string_view card_id);

rt::Task<void> hop_release(std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
                           std::string card_id);

}  // namespace qb::agents
