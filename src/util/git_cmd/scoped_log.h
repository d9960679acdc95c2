#pragma once
// The commits that carried out one plan: agents commit with subjects such as
// "feat(158-04): add the menu", and the workspace lists, for one plan id, the
// commits whose own subject scope is that id. The history is read page by
// page, newest first, within a scan limit, with every run capped.
//
//   ScopedLogRead read = co_await scoped_log(root, "158-04", ScanSettings{});
//   if (auto* log = std::get_if<ScopedLog>(&read)) ...;

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/view_git.h"
#include "util/rt/task.h"

namespace qb::git {

struct RoundCommit {
  std::string sha{};
  std::string short_sha{};
  std::string author{};
  std::string date{};  // author date, strict ISO 8601
  std::string subject{};
  friend bool operator==(const RoundCommit&, const RoundCommit&) = default;
};

struct ScopedLog {
  std::vector<RoundCommit> commits{};  // newest first, at most 50
  // More matching commits exist than were returned, or the scan stopped
  // before the end of the history with more candidates behind it.
  bool incomplete = false;
};

struct ScanSettings {
  std::size_t page = 200;
  std::size_t scan_limit = 2000;
  std::size_t stdout_cap = 1 << 20;
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

using ScopedLogRead = std::variant<ScopedLog, NotARepo, GitRefusal>;

GitRefusal invalid_scope_refusal();

// run_view_git with the "no-git" refusal read as "git-failed": the log views
// only say that the history could not be read.
rt::Task<ViewGitOutcome> run_log_git(std::filesystem::path folder, std::vector<std::string> args,
                                     std::chrono::milliseconds limit, std::size_t stdout_cap);

rt::Task<ScopedLogRead> scoped_log(std::filesystem::path folder, std::string plan_id,
                                   ScanSettings settings);

// The lines of `text` split at LF, a CR before the LF dropped, empty ones
// skipped: call with the position, which it moves past the line.
std::optional<std::string_view> next_nonempty_line(std::string_view text, std::size_t& pos);

boost::json::value round_commit_json(const RoundCommit& commit);
boost::json::value scoped_log_json(const ScopedLog& log);

}  // namespace qb::git
