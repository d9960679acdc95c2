#pragma once
// The steps of a verification-view repair that touch the board: queue the
// card's writer to run again (through the pipeline's continuation, handed in)
// and, only once that is queued, put a done card back to doing; remove one of
// the card's two repair marks; and the one "done" test the repair flows and
// the retry command share.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::course {

inline constexpr std::string_view kViewRepairMessage =
    "Redo the work for this card. The previous attempt left no record of where its work was "
    "written, so nothing can verify it.";

inline constexpr std::string_view kRepairNoAgentStateWarning =
    "verification-view-held: no agent state registered; NOT enqueuing the repair (the budget "
    "stays intact)";
inline constexpr std::string_view kRepairDeclinedWarning =
    "verification-view-held: the pipeline declined the repair enqueue; NOTHING was queued and the "
    "card's status is deliberately LEFT ALONE, so a later pass can still find it (D-189-20)";
inline constexpr std::string_view kRepairBoardReadWarning =
    "verification-view-held: could not read the board to decide on a reopen; the repair is "
    "already queued and the locked flip core will decline to promote a `done` card, so the worst "
    "case is a hop the card gate parks";
inline constexpr std::string_view kRepairReopenedInfo =
    "verification-view-held: reopened a done card to doing before the repair";

// continue_with_card of the pipeline: (project, card, message) -> queued.
using RepairContinuation =
    std::function<rt::Task<bool>(std::string project_id, std::string card_id, std::string message)>;

struct ViewRepairScope {
  std::shared_ptr<const db::PoolRegistry> registry{};
  // Empty when no agent state is registered.
  RepairContinuation continue_with_card{};
};

// True when the rerun was queued (whatever the reopen then did).
rt::Task<bool> enqueue_view_repair(ViewRepairScope scope, std::string project_id,
                                   std::string card_id);

enum class RepairMark { Offered, SelfRepaired };

// Removes the mark's flag and reason keys from the card.
rt::Task<void> clear_view_repair_mark(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id, std::string card_id, RepairMark mark);

// Exactly "done": no case folding, no trimming.
bool card_status_is_done(std::string_view status);

}  // namespace qb::course
