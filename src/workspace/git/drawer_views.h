#pragma once
// The git drawer's read-only views of a project: the newest 30 commits with
// their co-authors, the local branches, and the working tree's status. Each
// finds the project's folder, runs one capped git read, parses it strictly
// (one broken record fails the view), leaves one decision-trace record of
// what it saw and answers its record, {"notARepo": true}, or a GitRefusal.
// None takes a lock or the lease: they run while a save or a turn works.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "core/command/json_rejection.h"
#include "db/pool_registry.h"
#include "util/git_cmd/view_git.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

using ViewReply = std::expected<json::Value, git::GitRefusal>;

git::GitRefusal no_project_refusal();

// The project's registered folder (a pool take that times out is retried);
// every failure is the "no-project" refusal.
rt::Task<std::expected<std::filesystem::path, git::GitRefusal>> resolve_drawer_folder(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

// One decision-trace record {project_id, decision, detail}.
void record_view_trace(std::string_view subtype, std::string_view project_id,
                       std::string_view decision, boost::json::value detail);

// "no-git" for that code, "failed" for every other.
std::string_view view_failure_word(std::string_view reason);

// The trimmed name before the first "<" of a Co-Authored-By value.
std::string co_author_name(std::string_view value);

struct GitCommitRow {
  std::string hash{};
  std::string short_hash{};
  std::string subject{};
  std::string author{};
  std::int64_t time = 0;  // commit time, Unix seconds
  std::vector<std::string> co_authors{};
  friend bool operator==(const GitCommitRow&, const GitCommitRow&) = default;
};
// The history read's NUL-separated records; none when one breaks the grammar.
std::optional<std::vector<GitCommitRow>> parse_history_records(std::string_view bytes);

struct GitBranch {
  std::string name{};
  bool current = false;
  friend bool operator==(const GitBranch&, const GitBranch&) = default;
};
std::optional<std::vector<GitBranch>> parse_branch_lines(std::string_view text);

rt::Task<ViewReply> workspace_git_history(cmd::State<db::PoolRegistry> db,
                                          std::string project_id);
rt::Task<ViewReply> workspace_git_branches(cmd::State<db::PoolRegistry> db,
                                           std::string project_id);
rt::Task<ViewReply> workspace_git_status(cmd::State<db::PoolRegistry> db,
                                         std::string project_id);

}  // namespace qb::workspace_git
