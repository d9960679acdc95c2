#pragma once
// What a reviewing turn that did not send the work back does at its end:
// the Reviewer's approval closes the review loop, clears the card's send-back
// streak on an explicit approval, releases the card's review hold only when
// its hop cleared, and signals the designer's visual check on a UI-bearing
// phase; the Tester's pass closes the test loop and hands over to the Reviewer.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/turn/role_turn_task.h"
#include "core/role_id/role_id.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kReviewReleaseLine =
    "reviewer-approve-release: the Reviewer approved, so the card leaves its `review` hold and "
    "becomes landable (the release half of the verifying-hop hold)";
inline constexpr std::string_view kReviewHoldStandsLine =
    "reviewer-approve-release: the Reviewer approved but this card's hop did not clear, so the "
    "`review` hold STANDS and the card is not landed. Unlanded and visible is the safe direction "
    "(HOP-03).";
inline constexpr std::string_view kTesterErrorExitLine =
    "tester PASS on ErrorDuringExecution exit: tester_block already fired the Tester -> Reviewer "
    "hop live; suppressing the duplicate teardown reentry (WR-03)";

// Whether the design check follows an approval: an "unreal" project or a
// UI-bearing active phase, with a seat that reads the UI verdict.
bool design_check_due(const std::optional<std::string>& project_kind, bool active_ui_bearing,
                      const std::set<RoleId>& seated);
// The active phase's `uiBearing`: the first phase, not archived, holding a
// card that is not done; false when there is none or the board does not parse.
bool active_phase_ui_bearing(std::string_view board_text);

// The teardown's approval and pass arms (the verdict loops' place).
rt::Task<void> approval_arms_phase(TurnContext& context);

}  // namespace qb::agents::turn
