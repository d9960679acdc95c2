/*
 * Works out where each agent program's configuration lives, as plain path building with no look at
 * the disk. One order of precedence holds throughout: the home override first, then the program's
 * own variable, then the default under the home folder. The instructions path, the file list and
 * the run environment are derived from the same lookups instead of repeating them, so a change of
 * precedence belongs in cli_config_path and resolve_home_override.
 */
#include "agents/cli_tools/config_paths.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace {

// A context without an environment reader, an unset variable and an empty value all give nullopt,
// so callers fall through to the next source and don't build a path from an empty folder.
std::optional<std::string> non_empty(const CliToolsContext& context, std::string_view name) {
  if (!context.env) return std::nullopt;
  auto value = context.env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The file's place under the folder the program's own variable names.
fs::path under_config_home(AgentCli cli, const fs::path& folder) {
  // The folder means different things per program: for Codex it already is the configuration
  // folder, for Gemini it is the parent of .gemini. With override folder /t, Codex gets /t/.codex
  // and yields /t/.codex/config.toml, while Gemini gets /t itself and yields
  // /t/.gemini/settings.json.
  switch (cli) {
    case AgentCli::Claude:
      return folder / ".claude.json";
    case AgentCli::Codex:
      return folder / "config.toml";
    case AgentCli::Gemini:
      return folder / ".gemini" / "settings.json";
    case AgentCli::Copilot:
      return folder / "mcp-config.json";
    case AgentCli::Cursor:
      break;
  }
  return {};
}

}  // namespace

std::optional<fs::path> resolve_home_override(const CliToolsContext& context) {
  // The context's own field wins over the environment variable, and an empty path in it does not
  // stop the variable from being read.
  if (context.home_override && !context.home_override->empty()) return context.home_override;
  if (auto value = non_empty(context, "QUILLBARK_HOME_OVERRIDE")) return fs::path(*value);
  return std::nullopt;
}

std::optional<std::pair<std::string, fs::path>> override_config_home(AgentCli cli,
                                                                     const fs::path& override_dir) {
  switch (cli) {
    case AgentCli::Claude:
      return std::pair{std::string("CLAUDE_CONFIG_DIR"), override_dir};
    case AgentCli::Codex:
      return std::pair{std::string("CODEX_HOME"), override_dir / ".codex"};
    case AgentCli::Gemini:
      return std::pair{std::string("GEMINI_CLI_HOME"), override_dir};
    case AgentCli::Copilot:
      return std::pair{std::string("COPILOT_HOME"), override_dir / ".copilot"};
    case AgentCli::Cursor:
      break;
  }
  return std::nullopt;
}

std::optional<fs::path> cli_config_path(const CliToolsContext& context, AgentCli cli) {
  // Must stay ahead of the override branch, which dereferences override_config_home's result
  // unchecked; Cursor is the one program for which that is nullopt.
  if (cli == AgentCli::Cursor) return std::nullopt;
  if (auto home = resolve_home_override(context)) {
    return under_config_home(cli, override_config_home(cli, *home)->second);
  }
  if (auto variable = config_home_variable(cli)) {
    if (auto folder = non_empty(context, *variable))
      return under_config_home(cli, fs::path(*folder));
  }
  switch (cli) {
    case AgentCli::Claude:
      return context.home_dir / ".claude.json";
    case AgentCli::Codex:
      return context.home_dir / ".codex" / "config.toml";
    case AgentCli::Gemini:
      return context.home_dir / ".gemini" / "settings.json";
    case AgentCli::Copilot:
      return context.home_dir / ".copilot" / "mcp-config.json";
    case AgentCli::Cursor:
      break;
  }
  return std::nullopt;
}

std::optional<fs::path> copilot_instructions_path(const CliToolsContext& context, AgentCli cli) {
  if (cli != AgentCli::Copilot) return std::nullopt;
  auto config = cli_config_path(context, cli);
  if (!config) return std::nullopt;
  // Derived from the configuration file's folder, so it moves along with the override or the
  // program's variable.
  return config->parent_path() / "copilot-instructions.md";
}

std::vector<fs::path> cli_config_files(const CliToolsContext& context, AgentCli cli) {
  std::vector<fs::path> files;
  if (auto config = cli_config_path(context, cli)) files.push_back(std::move(*config));
  if (auto instructions = copilot_instructions_path(context, cli)) {
    files.push_back(std::move(*instructions));
  }
  return files;
}

fs::path config_guard_root(const CliToolsContext& context) {
  if (auto home = resolve_home_override(context)) return *home;
  return context.home_dir;
}

EnvPairs cli_run_environment(const CliToolsContext& context, AgentCli cli) {
  EnvPairs env;
  if (auto home = resolve_home_override(context)) {
    // Passes the same pair that cli_config_path builds on, so the program is pointed at the folder
    // this code computes its file from.
    if (auto variable = override_config_home(cli, *home)) {
      env.emplace_back(variable->first, variable->second.string());
    }
  }
  return env;
}

}  // namespace qb::cli_tools
