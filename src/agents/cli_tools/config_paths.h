#pragma once
// Where each agent program keeps its MCP configuration: under the home
// folder, moved by the program's own variable, and all moved at once by the
// home override that tests set.
//
//   auto path = cli_config_path(context, AgentCli::Codex);   // ~/.codex/config.toml

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/cli_tools/context.h"

namespace qb::cli_tools {

// The context's home_override, else QUILLBARK_HOME_OVERRIDE read through its
// environment reader; an empty value counts as unset.
std::optional<std::filesystem::path> resolve_home_override(const CliToolsContext& context);

// The program's configuration-home variable and the folder it names under the
// override folder; none for Cursor.
std::optional<std::pair<std::string, std::filesystem::path>> override_config_home(
    AgentCli cli, const std::filesystem::path& override_dir);

// The program's MCP configuration file; none for Cursor.
std::optional<std::filesystem::path> cli_config_path(const CliToolsContext& context, AgentCli cli);

// Copilot's instructions file beside its configuration file; none for the others.
std::optional<std::filesystem::path> copilot_instructions_path(const CliToolsContext& context,
                                                               AgentCli cli = AgentCli::Copilot);

// What a backup copies and a restore may touch: the configuration file, then
// Copilot's instructions file.
std::vector<std::filesystem::path> cli_config_files(const CliToolsContext& context, AgentCli cli);

// The folder under which targets get the full ancestor check: the override,
// else the home folder.
std::filesystem::path config_guard_root(const CliToolsContext& context);

// The environment of every agent program run made for registration: the
// program's own variable pointing at the override, or nothing.
EnvPairs cli_run_environment(const CliToolsContext& context, AgentCli cli);

}  // namespace qb::cli_tools
