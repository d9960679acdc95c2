/*
 * Looks up what is known about an agent id: its effort flag support, its model names, and the kit
 * runtime and folder that serve it. No state is kept.
 */
#include "gsd/capabilities.h"

#include "gsd/runtime_table.h"

namespace qb::gsd {

ShellCapabilities shell_capabilities(std::string_view id) { return agents::effort_flag_support(id); }

std::vector<std::string> model_aliases_for(std::string_view id) {
  if (id == "claude") return {"opus", "sonnet", "haiku", "fable"};
  if (id == "codex") return {"gpt-5.5"};
  if (id == "gemini") return {"gemini-3-pro-preview", "gemini-2.5-pro", "gemini-2.5-flash"};
  if (id == "cursor") return {"composer-2.5-fast"};
  // An unknown id gives an empty list, not an error.
  return {};
}

std::optional<KitRuntime> kit_runtime_for_agent(const std::vector<KitInstallRecord>& installs,
                                                std::string_view agent_id) {
  // Just the first record of the agent counts; if it is unusable, a later one is not tried.
  auto it = std::ranges::find(installs, agent_id, &KitInstallRecord::agent_id);
  if (it == installs.end() || it->state == 5 || !it->kit_folder) return std::nullopt;
  const RuntimeRow* row = gsd_runtime_for(agent_id);
  if (!row || row->runtime.empty()) return std::nullopt;
  return KitRuntime{std::string(row->runtime), *it->kit_folder};
}

Result<ShellCapabilities> shell_agent_capabilities(std::string agent_id) {
  return shell_capabilities(agent_id);
}

}  // namespace qb::gsd
