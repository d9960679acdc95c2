/*
 * Turns the tier a card asks for into a model id. The tier is read off the board JSON, may be
 * raised from cheap to mid, and then picks the project's preference or, for Claude, a built-in
 * alias. Both lookups raise through the same helper, so a preference stored under cheap is passed
 * over while raising applies.
 */
#include "agents/models/model_tiers.h"

#include <array>

#include "agents/session_settings.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

// Cheap with raise under Smart gives Mid; under Max it stays Cheap. Top and Mid pass through
// unchanged.
ModelTier raised(ModelTier tier, ModelStrategy strategy, bool raise) {
  const bool smart = strategy == ModelStrategy::Smart || strategy == ModelStrategy::SmartAlloy;
  return tier == ModelTier::Cheap && raise && smart ? ModelTier::Mid : tier;
}

}  // namespace

std::optional<ModelTier> parse_model_tier(std::string_view text) {
  if (text == "top") return ModelTier::Top;
  if (text == "mid") return ModelTier::Mid;
  if (text == "cheap") return ModelTier::Cheap;
  return std::nullopt;
}

std::string_view to_string(ModelTier tier) {
  switch (tier) {
    case ModelTier::Top:
      return "top";
    case ModelTier::Mid:
      return "mid";
    case ModelTier::Cheap:
      return "cheap";
  }
  return "top";
}

std::optional<ModelTier> card_model_tier(std::string_view board_text, std::string_view card_id) {
  auto board = json::parse(board_text);
  if (!board || !board->is_array()) return std::nullopt;
  for (const auto& phase : board->get_array()) {
    const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
    // A malformed phase or card ends the whole search, even if the wanted card stands further on.
    if (!cards || !cards->is_array()) return std::nullopt;
    for (const auto& card : cards->get_array()) {
      const auto* id = card.is_object() ? card.get_object().if_contains("id") : nullptr;
      if (!id || !id->is_string()) return std::nullopt;
      if (id->get_string() != card_id) continue;
      const auto* tier = card.get_object().if_contains("modelTier");
      // The first card with the id decides; a later duplicate is not looked at.
      return tier && tier->is_string() ? parse_model_tier(tier->get_string()) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> default_model_for_tier(std::string_view agent_id, ModelTier tier,
                                                  ModelStrategy strategy, bool raise) {
  static constexpr std::array<std::string_view, 4> kClaude = {"opus", "sonnet", "haiku", "fable"};
  if (agent_id != "claude") return std::nullopt;
  // The enum's values are the array positions: a raised Cheap becomes 1, "sonnet". Reordering
  // either one changes the defaults.
  const auto at = static_cast<std::size_t>(raised(tier, strategy, raise));
  return std::string(kClaude[std::min(at, kClaude.size() - 1)]);
}

std::optional<std::string> model_for_tier(std::string_view agent_id, ModelTier tier,
                                          ModelStrategy strategy, bool raise,
                                          const TierPrefs& prefs) {
  if (auto agent = prefs.find(agent_id); agent != prefs.end())
    if (auto model = agent->second.find(raised(tier, strategy, raise));
        model != agent->second.end() && model_fits_agent(agent_id, model->second))
      return model->second;
  // Takes the unraised tier, since the callee raises it itself.
  return default_model_for_tier(agent_id, tier, strategy, raise);
}

}  // namespace qb::agents
