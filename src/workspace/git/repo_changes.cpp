/*
 * Answers two read-only questions about a project's repository by running git log and parsing its
 * text. Both commands look up the folder first, and reduce failures to a bare code word. For a
 * time window, git is asked with bounds rounded outward to whole seconds, and count_changes then
 * applies the exact millisecond limits. The window read also takes the current branch name, and it
 * records a trace whether it succeeds or fails.
 */
#include "workspace/git/repo_changes.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "history/root_owner/root_owner.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/scoped_log.h"
#include "util/git_cmd/view_git.h"
#include "util/process/line_reader.h"
#include "workspace/git/drawer_views.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeadCap = 1 << 20;
constexpr std::size_t kChangesCap = 4 << 20;
constexpr auto kLimit = std::chrono::seconds(30);
// The log command asks for 501 commits, one more than this, so that a surplus can be noticed. The
// two numbers have to change together.
constexpr std::size_t kWindowCommits = 500;
constexpr std::int64_t kLowestBound = 100000000;
constexpr std::string_view kChangesSubtype = "workspace-repo-changes";

// The word becomes the entire error message, which keeps git's own output away from the caller.
Error code(std::string_view word) { return Error(ErrorKind::Conflict, std::string(word)); }

// Clamps instead of overflowing, which would be undefined for signed integers. The limits are
// divided by 1000 first, so any value that passes both checks can be multiplied. A commit time
// clamped to the maximum can never be below until_ms, so it falls outside every window.
std::int64_t saturating_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
  if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
  if (seconds < kMin) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return fs::is_directory(path, ec);
}

rt::Task<Result<fs::path>> resolve_changes_folder(std::shared_ptr<const db::PoolRegistry> registry,
                                                  std::string project_id) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  auto found = co_await db::acquire_db_conn_with_backoff(registry, project_id,
                                                         "workspace_repo_changes", lookup);
  co_return found;
}

void changes_trace(std::string_view project_id, std::string_view decision,
                   boost::json::value detail) {
  record_view_trace(kChangesSubtype, project_id, decision, std::move(detail));
}

}  // namespace

// Rounds down, so git's whole-second filter does not cut off the start of the window:
// 1700000000999 gives 1700000000. Integer division rounds towards zero, so a negative value with a
// remainder needs one more step down before the floor is applied.
std::int64_t lower_bound_seconds(std::int64_t since_ms) {
  std::int64_t s = since_ms / 1000;
  if (since_ms % 1000 != 0 && since_ms < 0) --s;
  return s < kLowestBound + 1 ? kLowestBound : s;
}

// Rounds up, the mirror of the lower bound: 1700000000001 gives 1700000001. A commit let in by the
// extra fraction of a second is dropped later by count_changes.
std::int64_t upper_bound_seconds(std::int64_t until_ms) {
  std::int64_t s = until_ms / 1000;
  if (until_ms % 1000 != 0 && until_ms > 0) ++s;
  return s < kLowestBound + 1 ? kLowestBound : s;
}

// Parses first and counts second, so malformed text yields no result at all rather than a partial
// count. A header is \x01, the hash, a tab and the commit time in seconds; the lines after it, up
// to the next header, are that commit's paths. Empty text is valid and gives zero commits.
std::optional<RepoChanges> count_changes(std::string_view log_text, std::int64_t since_ms,
                                         std::int64_t until_ms) {
  struct Commit {
    std::int64_t ms = 0;
    std::vector<std::string_view> paths;
  };
  std::vector<Commit> commits;
  std::size_t pos = 0;
  while (auto line = git::next_nonempty_line(log_text, pos)) {
    if (line->front() != '\x01') {
      // A path ahead of the first header belongs to no commit, so the text is not the expected
      // log.
      if (commits.empty()) return std::nullopt;
      commits.back().paths.push_back(*line);
      continue;
    }
    const std::string_view header = line->substr(1);
    const std::size_t tab = header.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view hash = header.substr(0, tab);
    const std::string_view time = header.substr(tab + 1);
    // Forty hex digits is the SHA-1 length; longer hashes, such as the 64 digits of SHA-256, pass
    // as well.
    if (hash.size() < 40 || !std::all_of(hash.begin(), hash.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
      return std::nullopt;
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), seconds);
    // The number has to fill the rest of the line; an empty, overflowing or trailing-text time
    // rejects the entire log.
    if (time.empty() || ec != std::errc() || end != time.data() + time.size())
      return std::nullopt;
    commits.push_back(Commit{.ms = saturating_ms(seconds), .paths = {}});
  }
  RepoChanges out;
  std::size_t kept = 0;
  std::set<std::string_view> files;
  for (const Commit& c : commits) {
    // The window includes since_ms and excludes until_ms. With since_ms 1700000000500, git is
    // given 1700000000 and may return a commit of that second, but its 1700000000000 ms is too
    // early and it is skipped here.
    if (c.ms < since_ms || c.ms >= until_ms) continue;
    ++kept;
    // Commits past the limit still raise the count, which is how truncation is detected, but their
    // files are left out. With 501 in the window the result is 500 commits, truncated, and the
    // files of the first 500 listed.
    if (kept > kWindowCommits) continue;
    // The set holds views into log_text and merges a path touched by several commits into one.
    // Only its size leaves the function.
    files.insert(c.paths.begin(), c.paths.end());
  }
  out.truncated = kept > kWindowCommits;
  out.commits = static_cast<std::uint32_t>(std::min(kept, kWindowCommits));
  out.files = static_cast<std::uint32_t>(files.size());
  return out;
}

// Reads at most two commits, so the cost does not grow with the history. The result is 0, 1 or 2,
// where 2 means two or more.
rt::Task<Result<std::int64_t>> workspace_repo_head_count(cmd::State<db::PoolRegistry> db,
                                                          std::string project_id) {
  auto folder = co_await resolve_changes_folder(db.shared(), project_id);
  if (!folder || !is_folder(*folder)) co_return std::unexpected(code("failed"));
  // The closing "--" makes git take HEAD as a revision even if a file has that name.
  std::vector<std::string> args{"log", "--format=%H", "-n", "2", "HEAD", "--"};
  git::ViewGitOutcome read = co_await git::run_view_git(*folder, std::move(args), kLimit, kHeadCap);
  if (auto* out = std::get_if<git::view::Output>(&read)) {
    std::int64_t lines = 0;
    std::size_t pos = 0;
    const std::string text = process::repair_utf8(out->bytes);
    while (git::next_nonempty_line(text, pos)) ++lines;
    co_return std::min<std::int64_t>(lines, 2);
  }
  // A repository without a first commit is a valid answer of 0, not a failure.
  if (std::holds_alternative<git::view::NoCommits>(read)) co_return 0;
  if (std::holds_alternative<git::view::NotARepository>(read))
    co_return std::unexpected(code("not-a-repo"));
  if (auto* refused = std::get_if<git::view::Refused>(&read))
    co_return std::unexpected(code(view_failure_word(refused->refusal.reason)));
  co_return std::unexpected(code("failed"));
}

rt::Task<Result<json::Value>> workspace_repo_changes_since(cmd::State<db::PoolRegistry> db,
                                                           std::string project_id,
                                                           std::int64_t since_ms,
                                                           std::int64_t until_ms) {
  auto folder = co_await resolve_changes_folder(db.shared(), project_id);
  if (!folder) {
    // The lookup's own message goes into the trace only; the caller receives the bare code.
    changes_trace(project_id, "failed", boost::json::value(folder.error().message()));
    co_return std::unexpected(code("failed"));
  }
  // An empty string means no failure so far. Each git read runs only while it is empty, and both
  // reads end at the one failure exit below.
  std::string failure;
  RepoChanges changes;
  if (!is_folder(*folder)) failure = "failed";

  // A failed read names its code; an outcome of NoCommits or an empty text
  // reads as no branch and no commits.
  auto failed_code = [](const git::ViewGitOutcome& read) -> std::string {
    if (std::holds_alternative<git::view::NotARepository>(read)) return "not-a-repo";
    if (std::holds_alternative<git::view::TooLarge>(read)) return "failed";
    if (auto* refused = std::get_if<git::view::Refused>(&read))
      return std::string(view_failure_word(refused->refusal.reason));
    return {};
  };

  if (failure.empty()) {
    // On a detached HEAD git prints nothing here, so the branch stays unset and is answered as
    // null.
    std::vector<std::string> args{"branch", "--show-current"};
    git::ViewGitOutcome read =
        co_await git::run_view_git(*folder, std::move(args), kLimit, kChangesCap);
    failure = failed_code(read);
    if (auto* out = std::get_if<git::view::Output>(&read)) {
      std::string name = git::first_line_trimmed(out->bytes);
      if (!name.empty()) changes.branch = std::move(name);
    }
  }
  if (failure.empty()) {
    // With --first-parent and -m, a merge counts as one commit and lists the files it changed
    // against its first parent. %x01 marks the header lines count_changes looks for, and %ct is
    // the committer time, the same date that --since and --until filter on.
    std::vector<std::string> args{"log",
                                  "--first-parent",
                                  "-m",
                                  "--name-only",
                                  "--format=%x01%H%x09%ct",
                                  "--since=@" + std::to_string(lower_bound_seconds(since_ms)),
                                  "--until=@" + std::to_string(upper_bound_seconds(until_ms)),
                                  "-n",
                                  "501",
                                  "HEAD",
                                  "--"};
    git::ViewGitOutcome read =
        co_await git::run_view_git(*folder, std::move(args), kLimit, kChangesCap);
    failure = failed_code(read);
    if (auto* out = std::get_if<git::view::Output>(&read)) {
      // The repaired text is a temporary that lives until this statement ends. That is long
      // enough, because RepoChanges holds counts and no views into it.
      auto counted = count_changes(process::repair_utf8(out->bytes), since_ms, until_ms);
      if (!counted) {
        failure = "failed";
      } else {
        // count_changes knows nothing of the branch, so the name read earlier is carried over
        // before its result replaces changes.
        counted->branch = std::move(changes.branch);
        changes = std::move(*counted);
      }
    }
  }
  if (!failure.empty()) {
    changes_trace(project_id, failure, nullptr);
    co_return std::unexpected(code(failure));
  }
  boost::json::object detail;
  // The trace receives the counts but not the branch name.
  detail["commits"] = changes.commits;
  detail["files"] = changes.files;
  detail["truncated"] = changes.truncated;
  changes_trace(project_id, "read", std::move(detail));
  boost::json::object out;
  out["commits"] = changes.commits;
  out["files"] = changes.files;
  if (changes.branch)
    out["branch"] = *changes.branch;
  else
    out["branch"] = nullptr;
  out["truncated"] = changes.truncated;
  co_return boost::json::value(std::move(out));
}

}  // namespace qb::workspace_git
