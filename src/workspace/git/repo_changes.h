#pragma once
// How far the project's repository has moved: whether the current branch has
// no, one or more commits, and the first-parent commits of a time window with
// the distinct files they touched. Both fail with a bare code ("failed",
// "not-a-repo", "no-git"), never with git's own text.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

struct RepoChanges {
  std::uint32_t commits = 0;  // at most 500
  std::uint32_t files = 0;
  std::optional<std::string> branch{};
  bool truncated = false;  // more than 500 commits lay in the window
};

// The log read's commits and paths in [since_ms, until_ms), or none when the
// output breaks its grammar.
std::optional<RepoChanges> count_changes(std::string_view log_text, std::int64_t since_ms,
                                         std::int64_t until_ms);

// git's lower and upper date bounds in whole seconds, each at least 100000000.
std::int64_t lower_bound_seconds(std::int64_t since_ms);
std::int64_t upper_bound_seconds(std::int64_t until_ms);

rt::Task<Result<std::int64_t>> workspace_repo_head_count(cmd::State<db::PoolRegistry> db,
                                                          std::string project_id);
rt::Task<Result<json::Value>> workspace_repo_changes_since(cmd::State<db::PoolRegistry> db,
                                                           std::string project_id,
                                                           std::int64_t since_ms,
                                                           std::int64_t until_ms);

}  // namespace qb::workspace_git
