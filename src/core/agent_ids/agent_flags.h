#pragma once
// The agent label table: each agent id with its seat class and the name
// sentences use for it. Class 0 agents can be held read-only and are the ones
// recommended; class 1 may hold a read-only role; class 2 cannot.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agents {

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

}  // namespace qb::agents
