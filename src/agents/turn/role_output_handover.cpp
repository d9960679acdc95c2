/*
 * Puts a finished turn's text into the pipeline's output store and later takes it out to frame the
 * next role's prompt. Storing and taking go by project, role and card, so a caller must pass the
 * same ones to both. When the store is absent or yields nothing, the turn's own text and outcome
 * stand in.
 */
#include "agents/turn/role_output_handover.h"

#include <utility>

#include "agents/orchestration/handoff_framing.h"

namespace qb::agents::turn {

namespace {

std::shared_ptr<TurnEndPipeline> pipeline_of(const TurnSpawn& spawn) {
  return spawn.app ? spawn.app->get<TurnEndPipeline>() : nullptr;
}

// Used both for storing and for the fallback, so a turn without a final result reads as
// indeterminate either way.
events::ResultSubtype outcome_of(const TurnState& state) {
  if (state.turn_result) return *state.turn_result;
  events::ResultSubtype unknown;
  unknown.kind = events::ResultSubtype::Kind::Indeterminate;
  return unknown;
}

}  // namespace

void hand_over_turn_text(const TurnSpawn& spawn, const TurnState& state, const RoleId& role,
                         const std::optional<std::string>& card_id) {
  if (!spawn.project_id) return;
  auto pipeline = pipeline_of(spawn);
  if (!pipeline || !pipeline->store_output) return;
  pipeline->store_output(*spawn.app, *spawn.project_id, role, card_id, state.turn_text,
                         outcome_of(state));
}

TakenRoleOutput take_handed_over(const TurnSpawn& spawn, const TurnState& state, const RoleId& role,
                                 const std::optional<std::string>& card_id) {
  auto pipeline = pipeline_of(spawn);
  if (spawn.project_id && pipeline && pipeline->take_output)
    if (auto taken = pipeline->take_output(*spawn.app, *spawn.project_id, role, card_id))
      return std::move(*taken);
  return TakenRoleOutput{state.turn_text, outcome_of(state)};
}

std::string framed_handover(const TurnSpawn& spawn, const TurnState& state,
                            pipeline::HandoffRuleId rule, const RoleId& source,
                            const RoleId& target, const std::optional<std::string>& card_id) {
  // The output is looked up under the source role, the one that finished, while the target only
  // shapes the framing.
  TakenRoleOutput taken = take_handed_over(spawn, state, source, card_id);
  const HandoffOutcome outcome{taken.outcome.kind, taken.outcome.outcome.disposition};
  return previous_turn_text_for_handoff(
      frame_handoff_prompt(rule, source, target, taken.text, outcome));
}

}  // namespace qb::agents::turn
