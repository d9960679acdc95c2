#pragma once
// Storing a read of the kit's phases: the project's board cache takes it and
// the chain's boardRev tells the front end to read the board again.

#include <string_view>

#include "gsd/chain/registry.h"
#include "gsd/router/manager_answer.h"

namespace qb::gsd {

// The board of the answer's regular phases, in the kit's order. Never fails.
BoardPhasesDto board_from_answer(const ManagerAnswer& answer, std::int64_t read_at_ms);

// Builds the board, stores it as the recent read and the last answer, raises
// the project's boardRev and publishes its snapshot; answers the board.
BoardPhasesDto store_board_read(ChainRegistry& registry, std::string_view project_id,
                                const ManagerAnswer& answer);

}  // namespace qb::gsd
