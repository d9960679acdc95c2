#pragma once
// The agent command-line programs the studio registers its tool server with,
// in their fixed order: the order of status rows, of every list of programs
// and of a write run.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qb::cli_tools {

enum class AgentCli : std::uint8_t { Claude, Codex, Gemini, Copilot, Cursor };

inline constexpr std::array<AgentCli, 5> kAgentClis{
    AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini, AgentCli::Copilot, AgentCli::Cursor};

// "claude", "codex", "gemini", "copilot", "cursor": the text form everywhere.
std::string_view cli_id(AgentCli cli);
// The id, compared byte for byte ("Claude" and "claude " name nothing).
std::optional<AgentCli> parse_cli_id(std::string_view text);

std::string_view display_name(AgentCli cli);
// What program resolution looks for.
std::string_view program_name(AgentCli cli);
// The configuration files as shown to the user, relative to the home folder;
// empty for Cursor, whose configuration the studio does not edit.
std::span<const std::string_view> config_file_labels(AgentCli cli);
// The variable that moves the program's configuration home; none for Cursor.
std::optional<std::string_view> config_home_variable(AgentCli cli);
// The sentence shown with the program's row, when it works only under a condition.
std::optional<std::string_view> condition_note(AgentCli cli);

}  // namespace qb::cli_tools
