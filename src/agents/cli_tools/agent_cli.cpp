/*
 * Keeps the fixed facts about each agent program in one table, with one row per AgentCli value.
 * The public functions each return one column of the row that entry() finds, and parse_cli_id
 * searches the id column. The returned views and spans point to static data, so callers may keep
 * them.
 */
#include "agents/cli_tools/agent_cli.h"

namespace qb::cli_tools {

namespace {

struct Entry {
  std::string_view id;
  std::string_view display_name;
  std::string_view program;
  std::span<const std::string_view> labels;
  std::optional<std::string_view> home_variable;
  std::optional<std::string_view> condition;
};

// These arrays have static storage because the table's spans only point at them. The doubled
// backslash is an escape: the label reads .codex\config.toml with a single one.
constexpr std::array<std::string_view, 1> kClaudeFiles{".claude.json"};
constexpr std::array<std::string_view, 1> kCodexFiles{".codex\\config.toml"};
constexpr std::array<std::string_view, 1> kGeminiFiles{".gemini\\settings.json"};
constexpr std::array<std::string_view, 2> kCopilotFiles{".copilot\\mcp-config.json",
                                                        ".copilot\\copilot-instructions.md"};

const Entry& entry(AgentCli cli) {
  // The enum value is the row index, with no range check: Gemini is 2 and so the third row. Rows
  // must stay in the order of AgentCli.
  static const std::array<Entry, 5> kEntries{{
      {"claude", "Claude Code", "claude", kClaudeFiles, "CLAUDE_CONFIG_DIR", std::nullopt},
      {"codex", "Codex", "codex", kCodexFiles, "CODEX_HOME", std::nullopt},
      {"gemini", "Gemini", "gemini", kGeminiFiles, "GEMINI_CLI_HOME",
       "Gemini runs Quillbark tools only in folders it trusts."},
      {"copilot", "Copilot", "copilot", kCopilotFiles, "COPILOT_HOME",
       "Copilot runs Quillbark tools only when the project is set to Autonomous."},
      {"cursor", "Cursor", "cursor-agent", {}, std::nullopt, std::nullopt},
  }};
  return kEntries[static_cast<std::size_t>(cli)];
}

}  // namespace

std::string_view cli_id(AgentCli cli) {
  return entry(cli).id;
}

std::optional<AgentCli> parse_cli_id(std::string_view text) {
  // Gives none when no id matches, which includes empty text.
  for (AgentCli cli : kAgentClis)
    if (entry(cli).id == text) return cli;
  return std::nullopt;
}

std::string_view display_name(AgentCli cli) {
  return entry(cli).display_name;
}

std::string_view program_name(AgentCli cli) {
  return entry(cli).program;
}

std::span<const std::string_view> config_file_labels(AgentCli cli) {
  return entry(cli).labels;
}

std::optional<std::string_view> config_home_variable(AgentCli cli) {
  return entry(cli).home_variable;
}

std::optional<std::string_view> condition_note(AgentCli cli) {
  return entry(cli).condition;
}

}  // namespace qb::cli_tools
