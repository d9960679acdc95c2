#pragma once
// The tool-server entry "quillbark" in an agent program's configuration
// (mcpServers in the JSON files, mcp_servers in Codex's TOML) and whether it
// is the studio's own, complete and naming the current launcher.
//
//   auto entry = read_tool_server_entry(AgentCli::Codex, path);
//   EntryState state = entry_state(AgentCli::Copilot, context);

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/cli_tools/context.h"
#include "util/error.h"

namespace qb::cli_tools {

inline constexpr std::string_view kServerName = "quillbark";

struct ConfigEntry {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> approval_mode;  // Codex's default_tools_approval_mode
  boost::json::value raw;
};

enum class MissingPart : std::uint8_t { CodexApprovalValue, ManagedBlock };
std::string_view to_string(MissingPart part) noexcept;  // "codex_approval_value", "managed_block"

struct EntryState {
  enum class Kind : std::uint8_t {
    Absent,
    OrphanBlock,
    Own,
    OwnIncomplete,
    OwnMoved,
    Foreign,
    Unreadable
  };
  Kind kind = Kind::Absent;
  std::vector<MissingPart> missing{};  // with OwnIncomplete

  friend bool operator==(const EntryState&, const EntryState&) = default;
};
// "Absent", ..., "OwnIncomplete [codex_approval_value]" as log lines show it.
std::string to_string(const EntryState& state);

// nullopt: no entry (or Cursor); errors carry the reading's text.
Result<std::optional<ConfigEntry>> read_tool_server_entry(AgentCli cli,
                                                          const std::filesystem::path& path);

// The command and arguments of an entry value (empty for a shape that is not ours).
ConfigEntry entry_from_json(const boost::json::value& raw);

enum class LauncherMatch : std::uint8_t { Same = 0, Moved = 1, Foreign = 2 };
LauncherMatch launcher_matches(const ConfigEntry& entry, const std::filesystem::path& launcher);

EntryState entry_state(AgentCli cli, const CliToolsContext& context);

// A TOML document as JSON: datetimes as {"$__toml_private_datetime": text},
// floats that are not finite as null. Parses; "malformed TOML" on failure.
Result<boost::json::value> toml_text_to_json(std::string_view text);

}  // namespace qb::cli_tools
