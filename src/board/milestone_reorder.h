#pragma once
// The reorder of a project's waiting milestones: the new order is checked
// against the running milestone, the set of milestones waiting and their
// dependency edges, then written with its ledger row in one transaction.
// One reorder runs at a time in the whole process.

#include <optional>
#include <string>
#include <vector>

#include "board/board_move.h"
#include "board/ledger/ask_repeat.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// `announce` false sends no event (a caller without a window).
rt::Task<Result<MoveOutcome>> reorder_pending_milestones(
    db::PoolHandle pool, std::string project_id, std::vector<std::string> ordered_ids,
    std::optional<std::string> moved_id, std::string moved_by,
    std::optional<ledger::AskRepeatResetRequest> reset, bool announce = true);

// The milestone a reorder from `before` to `after` moved: the one whose
// removal leaves both orders equal, else the first that changed place.
// Both lists hold the same ids; nothing when they are equal.
std::optional<std::size_t> derive_moved_position(const std::vector<std::string>& before,
                                                 const std::vector<std::string>& after);

}  // namespace qb::course
