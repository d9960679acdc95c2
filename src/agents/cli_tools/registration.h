#pragma once
// The tool server is registered by running each agent program's own mcp add
// command, so the program writes its configuration its own way; afterwards
// the registration is read back through the program's mcp get and from the
// file, and the rest of the file must be as it was.
//
//   auto args = mcp_add_args(AgentCli::Codex, launcher);   // mcp add quillbark -- <launcher>
//   --connect TRY(read_back_registration(AgentCli::Codex, context, path, before));

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_tools/context.h"
#include "util/error.h"

namespace qb::cli_tools {

// None for Cursor or a launcher that is not valid UTF-8.
std::optional<std::vector<std::string>> mcp_add_args(AgentCli cli, std::string_view launcher);
std::optional<std::vector<std::string>> mcp_get_args(AgentCli cli);
std::optional<std::vector<std::string>> mcp_remove_args(AgentCli cli);

// Exit code 0 within the limit.
bool run_succeeded(const CliRunOutput& output);
// "The command did not finish in time.", else stderr when it holds more than
// white space, else stdout.
std::string cli_failure_text(const CliRunOutput& output);

// The command and arguments `claude mcp get` prints ("Command:"/"Args:" lines).
struct ClaudeGetEntry {
  std::string command;
  std::vector<std::string> args;
};
std::optional<ClaudeGetEntry> parse_claude_get(std::string_view stdout_text);

// Ok, or the sentence of the first check that failed.
Result<void> read_back_registration(AgentCli cli, const CliToolsContext& context,
                                    const std::filesystem::path& config_path,
                                    std::string_view fingerprint_before);

}  // namespace qb::cli_tools
