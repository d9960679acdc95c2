#pragma once
// The registration commands of the front end: each decodes its arguments,
// runs the domain's work on a blocking thread and answers its record; a
// failed work answers "unexpected" and leaves its cause in the log.

#include <string>
#include <vector>

#include "agents/cli_tools/confirm.h"
#include "agents/cli_tools/runs.h"
#include "agents/cli_tools/status.h"
#include "core/command/args.h"
#include "util/rt/task.h"

namespace qb::commands {

rt::Task<Result<cli_tools::CliToolsStatus>> cli_tools_status(
    cmd::State<cli_tools::CliToolsState> state);
rt::Task<Result<cli_tools::CliToolsConfirmation>> cli_tools_request_confirmation(
    cmd::AppHandle app, cmd::State<cli_tools::CliToolsState> state, std::string action,
    std::vector<std::string> clis);
rt::Task<Result<cli_tools::CliToolsWriteResult>> cli_tools_add(
    cmd::State<cli_tools::CliToolsState> state, std::vector<std::string> clis, std::string token,
    cmd::Channel on_progress);
rt::Task<Result<cli_tools::CliToolsWriteResult>> cli_tools_remove(
    cmd::State<cli_tools::CliToolsState> state, std::string cli, std::string token,
    cmd::Channel on_progress);
rt::Task<Result<cli_tools::CliToolsWriteResult>> cli_tools_restore(
    cmd::State<cli_tools::CliToolsState> state, std::string cli, std::string backup_id,
    std::string token, cmd::Channel on_progress);

}  // namespace qb::commands
