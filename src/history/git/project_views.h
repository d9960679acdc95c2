#pragma once
// Quick read-only facts about a project's repository for the front end: the
// newest commits, one commit's message and changed files, the GitHub owner
// and name of "origin", and whether the working tree is clean. One git run
// each, never changing the repository; git problems give empty answers, and
// a status that could not be read says so rather than passing for clean.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::git_views {

struct RecentCommit {
  std::string sha{};
  std::string message{};  // the subject line
  std::string author{};
  std::string ts{};  // author date, strict ISO 8601
  friend bool operator==(const RecentCommit&, const RecentCommit&) = default;
};
// `log --pretty=format:%H%x09%an%x09%aI%x09%s` lines; short lines skipped.
std::vector<RecentCommit> parse_recent_commits(std::string_view text);

struct CommitChange {
  std::string status{};
  std::string path{};  // the new path of a rename or copy
  friend bool operator==(const CommitChange&, const CommitChange&) = default;
};
struct CommitDetail {
  std::string sha{};
  std::string author{};
  std::string ts{};
  std::string message{};
  std::vector<CommitChange> changes{};
};
// The detail read's output: sha, author, date and raw message each closed by
// a NUL, then git's NUL-separated name-status records. Reading the message
// and the changes from separate parts keeps a message line that looks like a
// status line a message line. None unless the first part is a full commit name.
std::optional<CommitDetail> parse_commit_detail(std::string_view bytes);

// The "owner/name" of a GitHub origin URL (SSH, ssh://, https:// or http://
// forms of github.com), or none for any other host or a malformed name.
std::optional<std::string> github_slug_of_url(std::string_view url);

struct StatusSummary {
  bool clean = false;
  std::uint32_t change_count = 0;
  // git could not be run, did not answer in time or failed: no claim either way.
  bool unknown = false;
};
// Status records past `stdout_cap` bytes leave the state unknown too.
inline constexpr std::size_t kStatusOutputCap = 4 << 20;
rt::Task<StatusSummary> status_summary(std::filesystem::path folder,
                                       std::chrono::milliseconds limit,
                                       std::size_t stdout_cap = kStatusOutputCap);
json::Value status_summary_json(const StatusSummary& summary);

rt::Task<Result<json::Value>> project_recent_commits(cmd::State<db::PoolRegistry> db,
                                                     std::string project_id,
                                                     std::uint32_t limit);
rt::Task<Result<json::Value>> project_commit_detail(cmd::State<db::PoolRegistry> db,
                                                    std::string project_id, std::string sha);
rt::Task<Result<std::optional<std::string>>> project_origin_github_slug(
    cmd::State<db::PoolRegistry> db, std::string project_id);
rt::Task<Result<json::Value>> project_git_status(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id);

}  // namespace qb::git_views
