#pragma once
// The workspace's history by plan step: the commits of one plan scope, the
// commit count per plan scope, one commit's changed files and the patch of
// one file in one commit. Arguments are checked before the project's folder
// is looked up; every failure is a GitRefusal; nothing is written.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/rt/task.h"
#include "workspace/git/drawer_views.h"

namespace qb::workspace_git {

git::GitRefusal invalid_sha_refusal();
git::GitRefusal invalid_path_refusal();

struct FilePatch {
  std::optional<std::string> text{};
  bool truncated = false;
  bool binary = false;
};
// The patch output as git gave it, cut at its last line end when `cut`.
FilePatch read_patch(std::string_view bytes, bool cut);

struct ChangedFile {
  std::string status{};
  std::string path{};
  std::optional<std::string> old_path{};
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};
// `show --name-status -z` records; none when they break the grammar.
std::optional<std::vector<ChangedFile>> parse_name_status_z(std::string_view bytes);

struct ScopeCounts {
  std::map<std::string, std::uint32_t> counts{};
  bool complete = true;
};
// One subject a line, at most 2000 counted; a 2001st line marks the history longer.
ScopeCounts count_scopes(std::string_view subjects);

rt::Task<ViewReply> workspace_git_show_patch(cmd::State<db::PoolRegistry> db,
                                             std::string project_id, std::string sha,
                                             std::string path);
rt::Task<ViewReply> workspace_git_show_files(cmd::State<db::PoolRegistry> db,
                                             std::string project_id, std::string sha);
rt::Task<ViewReply> workspace_git_scope_counts(cmd::State<db::PoolRegistry> db,
                                               std::string project_id);
// The scope counts of a folder's history.
rt::Task<ViewReply> scope_counts_in(std::filesystem::path root);
rt::Task<ViewReply> workspace_git_log(cmd::State<db::PoolRegistry> db, std::string project_id,
                                      std::string scope);

}  // namespace qb::workspace_git
