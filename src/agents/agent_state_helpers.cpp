#include "agents/agent_state_helpers.h"

#include "agents/prompts/role_prompt.h"

namespace qb::agents {

void set_agent_state_text(TextMap& map, std::string key, std::string value) {
  std::lock_guard lock(map.mutex);
  map.entries.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> read_shared_text(SharedText& shared) {
  std::lock_guard lock(shared.mutex);
  if (!shared.text || shared.text->empty()) return std::nullopt;
  return shared.text;
}

bool any_role_with_first_flag(const std::set<RoleId>& roles) {
  for (const auto& role : roles)
    if (prompts::role_capability_flags(role).planner) return true;
  return false;
}

bool role_lacks_first_flag(const std::optional<RoleId>& role, bool enabled) {
  if (!enabled) return true;
  if (!role) return false;
  return !prompts::role_capability_flags(*role).planner;
}

}  // namespace qb::agents
