#include "core/agent_ids/agent_flags.h"

#include <vector>

#include "util/text.h"

namespace qb::agents {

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
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace qb::agents
