/*
 * Holds the rules that tie agents to models: which model names an agent accepts, which model a
 * tier stands for, and which arguments start a read-only one-shot run. For a tier, model_for_tier
 * applies the raise, tries the user's preference and falls back to the curated list. Ids are
 * compared exactly, so raw text should go through normalize_agent_id first. The lookups report an
 * unknown agent or unusable input through an empty result and not an error.
 */
#include "core/agent_ids/agent_flags.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "util/json/parse.h"
#include "util/text.h"

namespace qb::agents {

namespace {

// default_model_for_tier indexes this list by the numeric value of the tier, so its order must
// stay in step with the ModelTier enum.
constexpr std::array<std::string_view, 4> kClaudeFloor = {"opus", "sonnet", "haiku", "fable"};
constexpr std::array<std::string_view, 1> kCodexFloor = {"gpt-5.5"};
constexpr std::array<std::string_view, 3> kGeminiFloor = {"gemini-3-pro-preview", "gemini-2.5-pro",
                                                          "gemini-2.5-flash"};
constexpr std::array<std::string_view, 1> kCursorFloor = {"composer-2.5-fast"};

// Inclusive limit: 200 bytes pass, 201 do not.
constexpr std::size_t kMaxModelBytes = 200;

bool is_claude_alias(std::string_view model) {
  return model == "opus" || model == "sonnet" || model == "haiku" || model == "fable";
}

// An empty result means the agent has no known prefix, and model_fits_agent then refuses the
// model.
std::string_view model_prefix(std::string_view agent_id) {
  if (agent_id == "claude") return "claude-";
  if (agent_id == "codex") return "gpt-";
  if (agent_id == "gemini") return "gemini-";
  if (agent_id == "cursor") return "composer-";
  return {};
}

bool safe_model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// " Claude " becomes "claude", the form that the comparisons in this code expect.
std::string normalize_agent_id(std::string_view text) {
  return ascii_lower(trim_white_space(text));
}

std::optional<AgentLabel> agent_label(std::string_view normalized_id) {
  for (const AgentLabel& label : kAgentLabels)
    if (label.id == normalized_id) return label;
  return std::nullopt;
}

std::string recommended_agent_list() {
  std::vector<std::string_view> names;
  for (const AgentLabel& label : kAgentLabels)
    if (label.seat_class == 0) names.push_back(label.display_name);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " or " and earlier ones with commas: three names give "A, B or
    // C", two give "A or B", and a single name stands alone.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The spans point at constants with static lifetime, so callers may keep them. An unknown agent
// gets an empty span.
std::span<const std::string_view> curated_model_floor(std::string_view agent_id) {
  if (agent_id == "claude") return kClaudeFloor;
  if (agent_id == "codex") return kCodexFloor;
  if (agent_id == "gemini") return kGeminiFloor;
  if (agent_id == "cursor") return kCursorFloor;
  return {};
}

// Builds the arguments without the program name. nullopt means that no read-only form is defined
// for the agent, so the caller has nothing to run.
std::optional<std::vector<std::string>> readonly_oneshot_argv(
    std::string_view agent_id, std::string_view prompt, const std::optional<std::string>& model,
    const std::vector<std::string>& extra) {
  std::vector<std::string> argv;
  auto add_extra = [&] { argv.insert(argv.end(), extra.begin(), extra.end()); };
  if (agent_id == "claude") {
    argv = {"-p", std::string(prompt)};
    add_extra();
    argv.insert(argv.end(), {"--permission-mode", "plan"});
    if (model) {
      argv.emplace_back("--model");
      // The haiku alias is replaced by the fixed id kClaudeCheapModelId; other models are passed
      // as given. The model is not checked here.
      argv.emplace_back(*model == "haiku" ? std::string(kClaudeCheapModelId) : *model);
    }
    // No settings source at all: project settings hold hooks an agent may have written.
    argv.insert(argv.end(), {"--setting-sources", ""});
    return argv;
  }
  if (agent_id == "gemini") {
    argv = {"-p", std::string(prompt)};
    add_extra();
    argv.insert(argv.end(), {"--approval-mode", "plan", "--skip-trust"});
    if (model) argv.insert(argv.end(), {"--model", *model});
    return argv;
  }
  if (agent_id == "codex") {
    argv = {"exec", "--skip-git-repo-check", "--sandbox", "read-only"};
    add_extra();
    if (model) argv.insert(argv.end(), {"--model", *model});
    // The "--" ends the options, so a prompt that starts with a dash is taken as text. It has to
    // stay behind extra and the model flags.
    argv.insert(argv.end(), {"--", std::string(prompt)});
    return argv;
  }
  return std::nullopt;
}

bool model_fits_agent(std::string_view agent_id, std::string_view model_id) {
  // The empty test must come before front(). A leading dash is refused because the name could be
  // read as an option on a command line.
  if (model_id.empty() || model_id.size() > kMaxModelBytes || model_id.front() == '-') return false;
  if (agent_id == "claude" && is_claude_alias(model_id)) return true;
  const std::string_view prefix = model_prefix(agent_id);
  // Something must follow the prefix: for codex, "gpt-" fails and "gpt-5.5" passes. Claude's short
  // aliases have no prefix and were accepted above.
  if (prefix.empty() || !model_id.starts_with(prefix) || model_id.size() <= prefix.size())
    return false;
  return std::ranges::all_of(model_id, safe_model_char);
}

std::optional<std::string> agent_model_or_none(std::string_view agent_id,
                                               const std::optional<std::string>& model) {
  // These two agents have no prefix to test against, so their model is returned unchecked,
  // including an absent one.
  if (agent_id == "anthropic-compat" || agent_id == "openai-compat") return model;
  if (!model) return std::nullopt;
  if (model_fits_agent(agent_id, *model)) return model;
  // "default" is neither an alias nor prefixed with "claude-", so model_fits_agent turns it down
  // and it needs its own case.
  if (agent_id == "claude" && *model == "default") return model;
  return std::nullopt;
}

std::optional<ModelTier> parse_model_tier(std::string_view text) {
  if (text == "top") return ModelTier::Top;
  if (text == "mid") return ModelTier::Mid;
  if (text == "cheap") return ModelTier::Cheap;
  return std::nullopt;
}

std::string_view to_wire(ModelTier tier) {
  switch (tier) {
    case ModelTier::Top:
      return "top";
    case ModelTier::Mid:
      return "mid";
    // Cheap leaves the switch and shares the final return, which also covers a value outside the
    // enum.
    case ModelTier::Cheap:
      break;
  }
  return "cheap";
}

ModelTier raised_tier(ModelTier tier, ModelStrategy strategy, bool raise) {
  // Only Cheap is ever raised, by one step, and only under the Smart and SmartAlloy strategies;
  // Top and Mid stay as they are.
  if (raise && tier == ModelTier::Cheap &&
      (strategy == ModelStrategy::Smart || strategy == ModelStrategy::SmartAlloy))
    return ModelTier::Mid;
  return tier;
}

std::optional<std::string> default_model_for_tier(std::string_view agent_id, ModelTier tier,
                                                  ModelStrategy strategy, bool raise) {
  if (agent_id != "claude") return std::nullopt;
  const auto floor = curated_model_floor(agent_id);
  // The clamp keeps the index inside the list: with four entries the highest is 3. The subtraction
  // needs a non-empty list, which the claude check above ensures.
  const auto index =
      std::min(static_cast<std::size_t>(raised_tier(tier, strategy, raise)), floor.size() - 1);
  return std::string(floor[index]);
}

std::optional<std::string> model_for_tier(std::string_view agent_id, ModelTier tier,
                                          ModelStrategy strategy, bool raise,
                                          const TierPrefs& prefs) {
  // Preferences are looked up under the raised tier: Cheap with raise set under Smart reads the
  // "mid" entry, not "cheap".
  const std::string_view effective = to_wire(raised_tier(tier, strategy, raise));
  if (auto agent = prefs.find(agent_id); agent != prefs.end()) {
    // A stored model that does not fit the agent is passed over, and the default is used instead.
    if (auto model = agent->second.find(effective);
        model != agent->second.end() && model_fits_agent(agent_id, model->second))
      return model->second;
  }
  // Passes the original tier, as the callee applies the raise itself.
  return default_model_for_tier(agent_id, tier, strategy, raise);
}

// Walks the board's phases in order and returns the tier of the first card with this id. nullopt
// covers a board that does not parse, a card that is not found and a tier that is absent or
// unknown.
std::optional<ModelTier> card_model_tier(std::string_view board, std::string_view card_id) {
  auto parsed = json::parse(board);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const auto& phase : parsed->get_array()) {
    const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
    // A malformed phase ends the whole search rather than being skipped, so a matching card in a
    // later phase is not found. A card without a string id does the same.
    if (!cards || !cards->is_array()) return std::nullopt;
    for (const auto& card : cards->get_array()) {
      const auto* id = card.is_object() ? card.get_object().if_contains("id") : nullptr;
      if (!id || !id->is_string()) return std::nullopt;
      if (id->get_string() != card_id) continue;
      const auto* tier = card.get_object().if_contains("modelTier");
      // The first match decides; a later card with the same id is not consulted, even if this one
      // has no tier.
      if (!tier || !tier->is_string()) return std::nullopt;
      return parse_model_tier(tier->get_string());
    }
  }
  return std::nullopt;
}

}  // namespace qb::agents
