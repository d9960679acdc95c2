#pragma once
// The agent program install of the first-run screen.

#include <string>

#include "agents/cli_tools/context.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::commands {

// Answers null once npm installed the program; reports each phase as the
// event "agent_install_progress" (a bare JSON string).
rt::Task<Result<void>> agent_install_run(cmd::State<cli_tools::CliToolsState> state,
                                         std::string agent_id);

}  // namespace qb::commands
