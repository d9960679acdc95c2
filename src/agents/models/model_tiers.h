#pragma once
// The tier rules of model choice: the three tiers a card can ask for, the
// built-in default per tier, and the tier's model for an agent once the
// project's preferences are taken into account.
//
//   auto tier = card_model_tier(board_text, card_key);                 // "modelTier" of the card
//   auto model = model_for_tier("claude", *tier, strategy, raise, prefs); // "sonnet" ...

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_ids/model_strategy.h"

namespace qb::agents {

enum class ModelTier { Top = 0, Mid = 1, Cheap = 2 };

// Exactly "top", "mid" or "cheap"; any other text (capitals included) is none.
std::optional<ModelTier> parse_model_tier(std::string_view text);
std::string_view to_string(ModelTier tier);

// Per agent id, a model id per tier.
using TierPrefs = std::map<std::string, std::map<ModelTier, std::string>, std::less<>>;

// The "modelTier" of the card with this id on the board; none for a board
// that is not a list of phases, a card that is not there or an unknown tier.
std::optional<ModelTier> card_model_tier(std::string_view board_text, std::string_view card_id);

// Only Claude has built-in defaults: "opus", "sonnet", "haiku" by tier. Under
// smart (or smart-alloy) a cheap tier counts as mid when `raise` is set.
std::optional<std::string> default_model_for_tier(std::string_view agent_id, ModelTier tier,
                                                  ModelStrategy strategy, bool raise);

// The preferences' model for the (raised) tier when it suits the agent, else
// the built-in default.
std::optional<std::string> model_for_tier(std::string_view agent_id, ModelTier tier,
                                          ModelStrategy strategy, bool raise,
                                          const TierPrefs& prefs);

}  // namespace qb::agents
