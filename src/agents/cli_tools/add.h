#pragma once
// Brings one agent program's tool-server registration from whatever state it
// is in to a complete, verified one, or leaves its configuration as it was:
// a verified backup and a fingerprint first, then the program's own mcp
// command, read back, and rolled back when anything fails.
//
//   RegistrationRowResult done = add_registration(AgentCli::Gemini, context);

#include <filesystem>
#include <optional>
#include <variant>

#include "agents/cli_tools/context.h"
#include "agents/cli_tools/outcome.h"
#include "agents/cli_tools/restore.h"

namespace qb::cli_tools {

// The configuration path, or the refusal.
std::variant<std::filesystem::path, RegistrationOutcome> registration_preconditions(
    AgentCli cli, const CliToolsContext& context);

std::variant<PreChange, RegistrationOutcome> take_pre_change_backup(AgentCli cli,
                                                                    const CliToolsContext& context,
                                                                    BackupKind kind);

RegistrationOutcome add_entry(AgentCli cli, const CliToolsContext& context,
                              const std::filesystem::path& config_path,
                              const std::optional<std::filesystem::path>& instructions, bool repair,
                              const PreChange& pre_change);

RegistrationRowResult add_registration(AgentCli cli, const CliToolsContext& context);

}  // namespace qb::cli_tools
