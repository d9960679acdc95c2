#pragma once
// Which agent program and model a seat's next turn would use, and which rule
// chose it, without starting anything: the inputs the turn-model resolution
// reads, gathered with their fallbacks (a read that fails counts as absent).

#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "agents/models/turn_model.h"
#include "core/agent_ids/model_strategy.h"
#include "core/command/args.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

struct EffectiveModelPreview {
  std::string agent_id;
  std::optional<std::string> model{};
  // "seat_pin", "card_tier", "tier_pref", "project_preferred", "alloy_route", "none"
  std::string source;
  friend bool operator==(const EffectiveModelPreview&, const EffectiveModelPreview&) = default;
};
QB_JSON_RECORD(EffectiveModelPreview, field("agent_id", &EffectiveModelPreview::agent_id),
               field("model", &EffectiveModelPreview::model),
               field("source", &EffectiveModelPreview::source))

// What the resolution is given.
struct TurnModelInputs {
  std::optional<std::string> preferred_model{};
  std::string seat_agent;
  std::string role_config;
  std::string role_key;
  std::optional<std::string> provider_id{};
  std::optional<std::string> live_card{};
  std::optional<std::string> board{};
  std::optional<std::string> role_text_id{};
  ModelStrategy strategy = ModelStrategy::Max;
  TierPrefs tier_prefs{};
};

// The choice the turn admission makes for these inputs (seat pin, card tier,
// tier preference, the project's preferred model, alloy route), told by the
// rule that made it. `installed` answers for an alloy hint's program.
EffectiveModelPreview resolve_turn_model(const TurnModelInputs& inputs,
                                         const AgentProgramProbe& installed);

rt::Task<Result<EffectiveModelPreview>> agent_effective_model_preview(cmd::AppHandle app,
                                                                      std::string project_id,
                                                                      std::string role_id);

}  // namespace qb::agents
