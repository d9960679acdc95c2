/*
 * Small helpers around the agents' state: locked access to shared texts, tests of a role's planner
 * flag, and the choice of confirmation tier and text for a tool request. The last two rest on the
 * same path_test, so tier and text judge a request's paths alike.
 */
#include "agents/agent_state_helpers.h"

#include "agents/prompts/role_prompt.h"

namespace qb::agents {

void set_agent_state_text(TextMap& map, std::string key, std::string value) {
  std::lock_guard lock(map.mutex);
  map.entries.insert_or_assign(std::move(key), std::move(value));
}

// Missing and empty text both read as nothing; the copy is made while the lock is held.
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

// Switched off, the answer is true whatever the role; switched on without a role, it is false.
bool role_lacks_first_flag(const std::optional<RoleId>& role, bool enabled) {
  if (!enabled) return true;
  if (!role) return false;
  return !prompts::role_capability_flags(*role).planner;
}

namespace {

// Whether the request is a write, shell or read one whose path test passes.
std::optional<bool> path_test(ToolClassification kind, std::string_view tool_name,
                              const boost::json::value& input, std::string_view project_folder) {
  if (kind.target == TargetKind::unlisted)
    return tool_target_paths(tool_name, input, project_folder);
  if (kind.target == TargetKind::read_target)
    return read_request_stays_in_project(tool_name, input, project_folder);
  // Nothing means that no path test applies, which callers must keep apart from a failed test.
  return std::nullopt;
}

CapabilityTier class_tier(ToolClass tool_class) {
  return tool_class == ToolClass::benign ? CapabilityTier::Confirm : CapabilityTier::AlwaysConfirm;
}

}  // namespace

// Names starting with "acp__tool_kind_" get the strictest tier before any classification.
// Otherwise a failed path test also gives AlwaysConfirm, and without a test the tool's class
// decides.
CapabilityTier acp_tool_kind_name(std::string_view tool_name, const boost::json::value& input,
                                  std::string_view project_folder) {
  if (tool_name.starts_with("acp__tool_kind_")) return CapabilityTier::AlwaysConfirm;
  const ToolClassification kind = classify_agent_tool(tool_name);
  const auto inside = path_test(kind, tool_name, input, project_folder);
  if (!inside) return class_tier(kind.tool_class);
  if (!*inside) return CapabilityTier::AlwaysConfirm;
  // An unlisted target that passed needs only Confirm, whatever its class; a read that passed
  // still follows its class.
  return kind.target == TargetKind::unlisted ? CapabilityTier::Confirm
                                             : class_tier(kind.tool_class);
}

// Without a second text the first serves every request. With one, the first is kept for requests
// whose path test passed; a failed test and no test at all both get the second.
const std::string& pick_permission_text(const PermissionTexts& texts, std::string_view tool_name,
                                        const boost::json::value& input,
                                        std::string_view project_folder) {
  if (!texts.second) return texts.first;
  const auto inside = path_test(classify_agent_tool(tool_name), tool_name, input, project_folder);
  return inside.value_or(false) ? texts.first : *texts.second;
}

}  // namespace qb::agents
