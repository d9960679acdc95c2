#pragma once
// At start-up, entries the studio wrote itself and nobody changed since,
// which still start an older copy of the tool server, are registered again
// through the normal add; then the copy folders no entry starts any more are
// deleted. Runs once, on a blocking thread, reporting only to the log.
//
//   auto summary = run_sidecar_refresh(resolve_cli_tools_context(), installed_launcher_path(), state);

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/outcome.h"
#include "util/error.h"

namespace qb::cli_tools {

// The copies folder, then exactly a "<version>-<12 hex>" folder and the
// launcher's file name, with no "." or ".." segment anywhere.
bool is_sidecar_copy_path(const std::filesystem::path& path, const std::filesystem::path& copies);
bool has_dot_segment(std::string_view path_text);
// Trimmed, without surrounding double quotes and trailing "/"; paths compare
// by their exact text here.
std::string normalized_command_text(std::string_view text);

// The command of the program's entry when it is the studio's; none without
// such an entry; "cannot read" when the file cannot be read.
struct RegisteredCommand {
  enum class Kind : std::uint8_t { None, Command, Unreadable };
  Kind kind = Kind::None;
  std::string command{};
};
RegisteredCommand registered_command_text(AgentCli cli, const CliToolsContext& context);

// The entry holds exactly what the studio writes (the command aside), and
// Copilot's note is the current one.
bool entry_is_clean(AgentCli cli, const CliToolsContext& context);
bool copilot_note_is_current(const CliToolsContext& context);

struct RefreshSummary {
  std::optional<std::string> skipped{};  // "dev build", "Busy", "NoStableCopy", or the failure
  std::vector<std::pair<AgentCli, RegistrationOutcome::Kind>> registered{};
  bool pruned_skipped = false;  // a configuration could not be read
  std::size_t pruned = 0;
  std::size_t kept = 0;
};

RefreshSummary run_sidecar_refresh(const Result<CliToolsContext>& context,
                                   const Result<std::filesystem::path>& installed,
                                   CliToolsState& state);

}  // namespace qb::cli_tools
