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

#include <boost/json/fwd.hpp>

#include "agents/agent_state.h"
#include "agents/autonomous_escape.h"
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

// The tier of a tool request an agent asks permission for: the names the ACP
// gate makes up always confirm (they carry no path to test); a write, a
// shell command or a read is Confirm only while what it names stays inside
// the project folder; any other tool keeps its class's tier. Never Safe.
CapabilityTier acp_tool_kind_name(std::string_view tool_name, const boost::json::value& input,
                                  std::string_view project_folder);

struct PermissionTexts {
  std::string first;
  std::optional<std::string> second;
};

// The second text when there is one, except for a write, shell or read
// request that stays inside the project folder; else the first.
const std::string& pick_permission_text(const PermissionTexts& texts, std::string_view tool_name,
                                        const boost::json::value& input,
                                        std::string_view project_folder);

}  // namespace qb::agents
