#pragma once
// The agent program, or family of model endpoints, that runs a session or a
// role. Its wire id (lower case) is its only text form, in JSON and in stored
// text; reading is exact: no trimming, no other case, no aliases.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace qb {

enum class AgentId : std::uint8_t {
  Claude,
  Codex,
  Gemini,
  Local,
  AnthropicCompat,
  OpenaiCompat,
  Cursor,
  Copilot,
  Droid,
  Muse,
};

// In declaration order, which is also the order every refusal lists them in.
inline constexpr std::array<std::string_view, 10> kAgentIdWire = {
    "claude",        "codex",  "gemini",  "local", "anthropic-compat",
    "openai-compat", "cursor", "copilot", "droid", "muse"};

constexpr std::string_view to_wire(AgentId id) {
  return kAgentIdWire[static_cast<std::size_t>(id)];
}

// The name by which sentences for the user call the agent ("Anthropic compatible").
std::string_view display_name(AgentId id);

constexpr std::optional<AgentId> agent_id_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kAgentIdWire.size(); ++i)
    if (kAgentIdWire[i] == text) return static_cast<AgentId>(i);
  return std::nullopt;
}

// As agent_id_from_wire, refusing other texts with the reader's own sentence:
// "unknown variant `gpt`, expected one of `claude`, `codex`, ...".
Result<AgentId> parse_agent_id(std::string_view text);

}  // namespace qb
