#pragma once
// Small helpers over the agent state the role-turn task, session start and
// delivery share: the text maps, a shared optional text, and two tests of a
// role's first capability flag (the planner's).

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/agent_state.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

// Inserts under the map's lock, replacing an older value.
void set_agent_state_text(TextMap& map, std::string key, std::string value);

struct SharedText {
  std::mutex mutex;
  std::optional<std::string> text;
};

// A copy when present and not empty; else nothing.
std::optional<std::string> read_shared_text(SharedText& shared);

bool any_role_with_first_flag(const std::set<RoleId>& roles);

// True when the switch is off; false without a role; else whether the role
// lacks the first flag.
bool role_lacks_first_flag(const std::optional<RoleId>& role, bool enabled);

}  // namespace qb::agents
