#pragma once
// What the reader does with an event of a project turn besides forwarding
// it: the handoff rules fitted to the crew actually seated (the seat gate),
// the hop decision, and the side effects of a fired hop on the spot (the
// transcript trace, the Coder's cards to review, the judged card held at
// review, the next role's turn started detached), then the Lead plan
// check's ledger row and the configuration generation check.
//
//   co_await reader_dispatch(spawn, state, event);   // once per parsed event

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/turn/role_turn_task.h"
#include "core/events/agent_event.h"
#include "core/role_id/role_id.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kVerifyingHoldClearance =
    "verifying-hop-dispatch: a judge now holds this card, which is a request that somebody else "
    "decide and never a completion";
inline constexpr std::string_view kVerifyingHoldLine =
    "verifying-hop-dispatch: the card moved to a judging seat, so it is held at `review` and is "
    "NOT landable until a verdict arrives";

// What the seat gate decides from.
struct SeatFacts {
  std::set<RoleId> role_order;
  bool research_done = false;
  // The turn's bound card is the designer's, and this is not the designer's check turn.
  bool designer_card = false;
  bool verify_leg_right_sized = false;
  bool research_waived = false;
};

// The role seats of a role_order_json text; not a list of texts: none.
std::set<RoleId> parse_role_order(std::string_view role_order_json);

// The rules text with the eight seat-dependent hops switched on or off for
// the crew ("{}" when nothing is left); other rules and fields kept.
std::string seat_gated_rules(std::string_view rules_json, const SeatFacts& facts);

// The planning-ledger row of a recorded plan check: (event type, actor, payload).
struct PlanCheckRow {
  std::string event_type;
  std::string actor;
  std::string payload_json;
  friend bool operator==(const PlanCheckRow&, const PlanCheckRow&) = default;
};
PlanCheckRow plan_check_row(const PlanCheckResult& check);

// Steps 2 to 9 of the reader's handling of one event of a project turn.
rt::Task<void> reader_dispatch(const TurnSpawn* spawn, TurnState* state,
                               const events::AgentEvent* event);

}  // namespace qb::agents::turn
