#pragma once
// What a hop of a finished turn carries: the role output its turn handed the
// pipeline (taken, with the outcome it was stored with), framed for the next
// role. Where the program keeps no role outputs the turn's own text is used.
//
//   hand_over_turn_text(*spawn, *state, RoleId::coder(), "c1");
//   std::string prompt = framed_handover(*spawn, *state, rule, RoleId::coder(),
//                                        RoleId::reviewer(), "c1");

#include <optional>
#include <string>

#include "agents/turn/role_turn_task.h"
#include "agents/turn/turn_end_pipeline.h"
#include "core/role_id/role_id.h"

namespace qb::agents::turn {

// Stores a copy of the turn's text as `role`'s output for the card, with the
// outcome of its final result (indeterminate when it had none).
void hand_over_turn_text(const TurnSpawn& spawn, const TurnState& state, const RoleId& role,
                         const std::optional<std::string>& card_id);

// Takes `role`'s output for the card; the turn's own text, with its own
// outcome, when nothing is stored or there is no store.
TakenRoleOutput take_handed_over(const TurnSpawn& spawn, const TurnState& state, const RoleId& role,
                                 const std::optional<std::string>& card_id);

// The next role's kickoff prompt from the taken output.
std::string framed_handover(const TurnSpawn& spawn, const TurnState& state,
                            pipeline::HandoffRuleId rule, const RoleId& source,
                            const RoleId& target, const std::optional<std::string>& card_id);

}  // namespace qb::agents::turn
