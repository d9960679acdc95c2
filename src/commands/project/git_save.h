#pragma once
// The drawer's Save command: the managed state it needs, handed to the save.

#include <string>
#include <vector>

#include "core/command/args.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::commands {

rt::Task<Result<json::Value>> workspace_save_to_history(cmd::AppHandle app,
                                                        std::string project_id,
                                                        std::string message,
                                                        std::vector<std::string> paths);

}  // namespace qb::commands
