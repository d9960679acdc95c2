#pragma once
// The branch the project's main checkout has checked out: shown by the front
// end, and the branch every pull and push works on.

#include <filesystem>
#include <optional>
#include <string>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::git_branch {

// symbolic-ref --short HEAD; none for a detached HEAD, a folder without a
// repository, a git that fails or does not answer in time, or no output.
rt::Task<std::optional<std::string>> current_branch(std::filesystem::path folder);

inline constexpr std::string_view kNoSyncBranchText =
    "Cannot determine the current branch. Check out a branch before pushing or pulling.";
// current_branch for a pull or push: none is the failure kNoSyncBranchText.
rt::Task<Result<std::string>> branch_for_sync(std::filesystem::path folder);

// The command: the branch of the project's registered folder, null for an
// unknown project or no branch; only the database fails it.
rt::Task<Result<std::optional<std::string>>> project_current_branch(
    cmd::State<db::PoolRegistry> db, std::string project_id);

}  // namespace qb::git_branch
