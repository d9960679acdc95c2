/*
 * Turns an agent id into the name shown to users, and wire text back into an id, refusing unknown
 * text with a list of the accepted ids.
 */
#include "core/agent_ids/agent_id.h"

#include <fmt/format.h>

namespace qb {

std::string_view display_name(AgentId id) {
  // Indexed by the enumerator's value, so the order must stay the enum's: Copilot (7) comes before
  // Droid (8).
  static constexpr std::array<std::string_view, 10> kNames = {
      "Claude", "Codex",   "Gemini", "Local",    "Anthropic compatible", "OpenAI compatible",
      "Cursor", "Copilot", "Droid",  "Muse Code"};
  return kNames[static_cast<std::size_t>(id)];
}

Result<AgentId> parse_agent_id(std::string_view text) {
  if (auto id = agent_id_from_wire(text)) return *id;
  std::string allowed;
  for (std::size_t i = 0; i < kAgentIdWire.size(); ++i) {
    if (i) allowed += ", ";
    allowed += fmt::format("`{}`", kAgentIdWire[i]);
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("unknown variant `{}`, expected one of {}", text, allowed));
}

}  // namespace qb
