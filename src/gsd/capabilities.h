#pragma once
// What the shell chat of each agent program can do, fixed for this build,
// and which runtime of the GSD kit serves a program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_ids/agent_capabilities.h"
#include "gsd/kit/detect.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::gsd {

using ShellCapabilities = agents::ShellCapabilities;

// Agent ids compare exactly: "Claude" is an unknown program.
ShellCapabilities shell_capabilities(std::string_view agent_id);
std::vector<std::string> model_aliases_for(std::string_view agent_id);

struct KitRuntime {
  std::string runtime;
  std::filesystem::path kit_folder;
  bool operator==(const KitRuntime&) const = default;
};
// The first install of the agent, when usable, installed and served by a
// kit runtime (gemini never is).
std::optional<KitRuntime> kit_runtime_for_agent(const std::vector<KitInstallRecord>& installs,
                                                std::string_view agent_id);

// The command (synchronous).
Result<ShellCapabilities> shell_agent_capabilities(std::string agent_id);

}  // namespace qb::gsd
