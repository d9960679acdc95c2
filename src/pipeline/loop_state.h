#pragma once
// The state the review, test and UI loops keep: their round counters and
// reset, the fingerprint of a round's inputs (a round on unchanged inputs is
// refused by the caller), the escalation holds that gate card-driven
// continuation while an operator decides, the rejection streak a card carries
// on the board, and the seat a rejected card goes back to.
//
//   auto occurrence = arm_escalation_hold(live, "p1", LoopKind::Review);
//   auto board = write_rejection_streak(text, "c1", 2);   // caller writes it back

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"
#include "pipeline/drain/spend_ceiling.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

enum class LoopKind : std::uint8_t { Review = 0, Test = 1, Ui = 2 };

inline constexpr std::string_view kRejectionStreakReason =
    "This card came back this many times with no approval in between, counting reviews that asked "
    "for changes and reviews that ended with no verdict. At the limit it is not handed to the same "
    "seat again.";

// No live entry, no change.
void reset_review_loop(agents::DispatcherMap& live, const std::string& project_id);
void reset_test_loop(agents::DispatcherMap& live, const std::string& project_id);
void reset_ui_loop(agents::DispatcherMap& live, const std::string& project_id);

// Creates; stores the new fingerprint and gives back the one it replaces.
std::optional<std::string> swap_loop_fingerprint(agents::DispatcherMap& live,
                                                 const std::string& project_id, LoopKind kind,
                                                 std::optional<std::string> fingerprint);

// The inputs of a round as one text: the checkout's HEAD, its working-tree
// status and every card's status and dependencies; none when any of them
// cannot be read.
rt::Task<std::optional<std::string>> input_fingerprint(drain::DrainContext ctx,
                                                       std::string project_id);

// Creates; the occurrence number of the new hold (the first is 1).
std::uint64_t arm_escalation_hold(agents::DispatcherMap& live, const std::string& project_id,
                                  LoopKind kind);
void clear_escalation_hold(agents::DispatcherMap& live, const std::string& project_id,
                           LoopKind kind);
bool escalation_hold_armed(agents::DispatcherMap& live, const std::string& project_id);

// 0 for an unreadable board, a missing card or a member that is not a
// non-negative integer; saturates at the 32-bit maximum.
std::uint32_t read_rejection_streak(std::string_view board_text, std::string_view card_id);
// The new board text; none when the board does not parse or the card is
// missing. 0 removes the streak and its reason.
std::optional<std::string> write_rejection_streak(std::string_view board_text,
                                                  std::string_view card_id, std::uint32_t value);
bool read_ui_bearing(std::string_view board_text, std::string_view card_id);

struct RejectionRoute {
  std::vector<RoleId> writer_roles;
  RoleId writer_role = RoleId::coder();
  HandoffRuleId review_rule = HandoffRuleId::CoderHop;
  friend bool operator==(const RejectionRoute&, const RejectionRoute&) = default;
};
// The card's own writer seat when it has a review rule, else the coder.
RejectionRoute rejection_route(std::string_view board_text, std::string_view card_id);

inline constexpr std::string_view kRoundAutoAcceptedEvent = "round-auto-accepted";
struct RoundAutoAcceptedPayload {
  std::string project_id;
  std::uint32_t current_rounds = 0;
  std::uint32_t cap = 0;
  std::string loop_kind;
};
// {"projectId", "currentRounds", "cap", "loopKind"}, in that order.
std::string round_auto_accepted_json(const RoundAutoAcceptedPayload& payload);
// A failure is the caller's to log ("repeated_rejection: failed to emit the
// operator notice") before going on.
Result<void> emit_round_auto_accepted(const RoundAutoAcceptedPayload& payload);

}  // namespace qb::pipeline
