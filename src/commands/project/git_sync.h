/*
 * Declares asynchronous handlers for the git sync commands: each takes the app handle and a
 * project id and yields either a JSON value or an error. The project command table binds them
 * under these same names, listing the arguments in the order declared here.
 */
#pragma once
// The footer's Push and Pull commands: the managed state they need, handed to
// the footer sync.

#include <string>

#include "core/command/args.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::commands {

// Strings come by value, so a coroutine body keeps its own copies in its frame while it is
// suspended.
rt::Task<Result<json::Value>> git_push(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> git_pull(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> git_sync_status(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> git_quick_commit(cmd::AppHandle app, std::string project_id,
                                               std::string message);
// https_url and branch are both strings, so swapping them here or in the table would still
// compile.
rt::Task<Result<json::Value>> git_publish_origin(cmd::AppHandle app, std::string project_id,
                                                 std::string https_url, std::string branch);
rt::Task<Result<json::Value>> workspace_git_push(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> workspace_git_pull(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> workspace_git_repo_read(cmd::AppHandle app, std::string project_id);
rt::Task<Result<json::Value>> workspace_git_bind_repo(cmd::AppHandle app, std::string project_id,
                                                      std::string expected);

}  // namespace qb::commands
