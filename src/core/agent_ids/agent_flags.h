#pragma once
// Fixed rules about the agent programs that the router, the drain and the
// screens share, kept as plain data: the agent label table (seat class and the
// name sentences use), the read-only one-shot command line of each program,
// which model ids are plausible for an agent, the model tiers and the
// curated models every agent ships with.
//
//   auto argv = readonly_oneshot_argv("codex", prompt, std::nullopt, {});
//   if (!model_fits_agent("claude", model)) ...;
//   auto model = default_model_for_tier("claude", ModelTier::Cheap, ModelStrategy::Smart, true);

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_ids/model_strategy.h"

namespace qb::agents {

// Seat class 0 agents can be held read-only and are the ones recommended;
// class 1 may hold a read-only role; class 2 only when a probe allows it.
struct AgentLabel {
  std::string_view id;
  int seat_class;
  std::string_view display_name;
};

inline constexpr std::array<AgentLabel, 10> kAgentLabels = {{
    {"claude", 0, "Claude"},
    {"codex", 0, "Codex"},
    {"gemini", 1, "Gemini"},
    {"local", 1, "Local"},
    {"anthropic-compat", 1, "Anthropic compatible"},
    {"openai-compat", 1, "OpenAI compatible"},
    {"cursor", 1, "Cursor"},
    {"droid", 1, "Droid"},
    {"copilot", 2, "Copilot"},
    {"muse", 0, "Muse Code"},
}};

// White space trimmed at both ends, ASCII capitals lowered.
std::string normalize_agent_id(std::string_view text);

// The row of an already normalised id.
std::optional<AgentLabel> agent_label(std::string_view normalized_id);

// The class-0 display names in table order: "A", "A or B", "A, B or C".
std::string recommended_agent_list();

// The models each agent ships with, in the order the picker lists them; the
// claude entries are aliases its program resolves to each family's newest.
std::span<const std::string_view> curated_model_floor(std::string_view agent_id);

// Claude Code rewrites a bare alias in plan mode ("haiku" runs as Sonnet), so
// a cheap read-only call names the full model.
inline constexpr std::string_view kClaudeCheapModelId = "claude-haiku-4-5";

// The arguments after the program name of a read-only, one-shot call; none
// for an agent that has no read-only mode (the caller must not run it).
// Claude reads no settings source, so no hook an agent wrote runs inside the
// call; Gemini skips its folder-trust prompt, without which it exits with no
// output. Codex must be started with its standard input on /dev/null, and it
// echoes the prompt on standard error: redact that before logging it.
std::optional<std::vector<std::string>> readonly_oneshot_argv(
    std::string_view agent_id, std::string_view prompt, const std::optional<std::string>& model,
    const std::vector<std::string>& extra);

// Whether a model id may be handed to the agent's program: not empty, at most
// 200 bytes, not starting with "-", and either a claude alias or the agent's
// prefix followed by letters, digits, "-", "." and "_".
bool model_fits_agent(std::string_view agent_id, std::string_view model_id);

// The model when plausible for the agent, else none; an endpoint agent's
// model goes through unchanged (its provider decides), and claude also takes
// "default", its program's own choice.
std::optional<std::string> agent_model_or_none(std::string_view agent_id,
                                               const std::optional<std::string>& model);

enum class ModelTier { Top = 0, Mid = 1, Cheap = 2 };
// Exactly "top", "mid" or "cheap".
std::optional<ModelTier> parse_model_tier(std::string_view text);
std::string_view to_wire(ModelTier tier);

// Per agent id, a model per tier name ("top", "mid", "cheap").
using TierPrefs =
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The tier as the strategy lets it run: with `raise`, "cheap" counts as "mid"
// under smart and smart-alloy.
ModelTier raised_tier(ModelTier tier, ModelStrategy strategy, bool raise);

// The built-in model of the (raised) tier: claude only, from its curated list.
std::optional<std::string> default_model_for_tier(std::string_view agent_id, ModelTier tier,
                                                  ModelStrategy strategy, bool raise);

// The preference for the agent and the raised tier when it fits the agent,
// else default_model_for_tier.
std::optional<std::string> model_for_tier(std::string_view agent_id, ModelTier tier,
                                          ModelStrategy strategy, bool raise,
                                          const TierPrefs& prefs);

// The `modelTier` of the card with that id on a board text; none when the
// board is not a list of phases, a phase's cards or a card's id is malformed
// before the card is met, or the card names no tier.
std::optional<ModelTier> card_model_tier(std::string_view board, std::string_view card_id);

}  // namespace qb::agents
