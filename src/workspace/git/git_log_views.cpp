/*
 * Answers questions about commits: one file's patch, the files a commit changed, how often plan
 * scopes occur in recent subjects, and the log of one scope. A request checks its commit id, path
 * or scope first, then resolves the project root, runs git, and turns the outcome into JSON or a
 * refusal. The parsers work on bytes alone, and scope_counts_in takes a folder, so it needs no
 * registry. Unlike the drawer views, the functions here write no trace record themselves.
 */
#include "workspace/git/git_log_views.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "board/board_helpers.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/name_checks.h"
#include "util/git_cmd/scoped_log.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace {

namespace fs = std::filesystem;
using git::GitRefusal;

// 262,144 bytes are 256 KiB. Passing this cap only shortens a patch, while passing kListCap
// refuses the read, because a list cut short would look complete.
constexpr std::size_t kPatchCap = 262144;
constexpr std::size_t kListCap = 1 << 20;
constexpr auto kLimit = std::chrono::seconds(30);
// Goes with "-n 2001" in scope_counts_in, which asks git for one subject more than is counted.
constexpr std::size_t kScopeScan = 2000;

rt::Task<std::expected<fs::path, GitRefusal>> git_view_root(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  if (!registry) co_return std::unexpected(no_project_refusal());
  auto root = co_await course::resolve_project_root(std::move(registry), std::move(project_id));
  if (!root) co_return std::unexpected(no_project_refusal());
  co_return std::move(*root);
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

GitRefusal invalid_sha_refusal() {
  return {"invalid-sha", "This commit id is not valid, so Quillbark did not read it."};
}
GitRefusal invalid_path_refusal() {
  return {"invalid-path", "This file path is not valid, so Quillbark did not read it."};
}

// When cut is set, the part after the last line feed is dropped, since it may be half a line or
// half a UTF-8 character: "+a", a line feed and "+b" become "+a". Cut bytes without a line feed
// give an empty text with truncated set.
FilePatch read_patch(std::string_view bytes, bool cut) {
  FilePatch patch;
  if (cut) {
    const std::size_t lf = bytes.rfind('\n');
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(0, lf);
    patch.truncated = true;
  }
  std::string text = process::repair_utf8(bytes);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(
        pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Content lines of a patch start with a space, a plus or a minus, so a text file that holds
    // this sentence does not match. A binary patch returns before text is set, which becomes null
    // in the reply.
    if (line.starts_with("Binary files ") && line.ends_with(" differ")) {
      patch.binary = true;
      return patch;
    }
  }
  patch.text = std::move(text);
  return patch;
}

std::optional<std::vector<ChangedFile>> parse_name_status_z(std::string_view bytes) {
  const std::string text = process::repair_utf8(bytes);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nul = text.find('\0', start);
    pieces.push_back(std::string_view(text).substr(
        start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  std::vector<ChangedFile> files;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view status = pieces[i];
    while (!status.empty() && (status.front() == '\n' || status.front() == '\r'))
      status.remove_prefix(1);
    if (status.empty()) continue;
    if (!upper(status.front())) return std::nullopt;
    // The empty piece after the last NUL is no path.
    if (++i >= pieces.size() || pieces[i].empty()) return std::nullopt;
    ChangedFile file{.status = std::string(status), .path = slashes(pieces[i])};
    if (status.front() == 'R' || status.front() == 'C') {
      if (++i >= pieces.size() || pieces[i].empty()) return std::nullopt;
      // Git gives the old path first for a rename or copy. It must be moved out before path is
      // overwritten with the new one.
      file.old_path = std::move(file.path);
      file.path = slashes(pieces[i]);
    }
    files.push_back(std::move(file));
  }
  return files;
}

ScopeCounts count_scopes(std::string_view subjects) {
  ScopeCounts out;
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < subjects.size()) {
    const std::size_t lf = subjects.find('\n', pos);
    std::string_view line = subjects.substr(
        pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? subjects.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (++lines > kScopeScan) {
      out.complete = false;
      break;
    }
    auto scope = git::scope_of_subject(line);
    if (scope && git::is_plan_scope(*scope)) ++out.counts[std::string(*scope)];
  }
  return out;
}

rt::Task<ViewReply> workspace_git_show_patch(cmd::State<db::PoolRegistry> db,
                                             std::string project_id, std::string sha,
                                             std::string path) {
  // Both arguments are checked before the root is looked up, so a bad id or path does not reach
  // git's command line.
  if (!git::is_commit_id(sha)) co_return std::unexpected(invalid_sha_refusal());
  if (!git::is_repo_relative_path(path)) co_return std::unexpected(invalid_path_refusal());
  auto root = co_await git_view_root(db.shared(), std::move(project_id));
  if (!root) co_return std::unexpected(root.error());
  // --literal-pathspecs makes git take a path with "*" or a leading colon as a plain name, and
  // "--" keeps it from being read as a revision. --format= drops the commit message, so read_patch
  // sees only the diff. --no-ext-diff and --no-textconv stop git from running diff programs set in
  // its configuration.
  std::vector<std::string> args{"--literal-pathspecs", "show",         "--format=",
                                "--patch",             "--no-color",   "--no-ext-diff",
                                "--no-textconv",       sha,            "--",
                                path};
  git::ViewGitOutcome read = co_await git::run_log_git(*root, std::move(args), kLimit, kPatchCap);
  if (std::holds_alternative<git::view::NotARepository>(read)) co_return git::not_a_repo_json();
  // The request names a commit, so a repository without commits is a failure here, not an empty
  // patch.
  if (std::holds_alternative<git::view::NoCommits>(read))
    co_return std::unexpected(GitRefusal::git_failed());
  if (auto* refused = std::get_if<git::view::Refused>(&read))
    co_return std::unexpected(std::move(refused->refusal));
  FilePatch patch;
  // TooLarge is no refusal here: the bytes it carries are shown up to their last whole line.
  if (auto* big = std::get_if<git::view::TooLarge>(&read)) patch = read_patch(big->bytes, true);
  if (auto* out = std::get_if<git::view::Output>(&read)) patch = read_patch(out->bytes, false);
  boost::json::object o;
  if (patch.text)
    o["text"] = *patch.text;
  else
    o["text"] = nullptr;
  o["truncated"] = patch.truncated;
  o["binary"] = patch.binary;
  co_return boost::json::value(std::move(o));
}

rt::Task<ViewReply> workspace_git_show_files(cmd::State<db::PoolRegistry> db,
                                             std::string project_id, std::string sha) {
  if (!git::is_commit_id(sha)) co_return std::unexpected(invalid_sha_refusal());
  auto root = co_await git_view_root(db.shared(), std::move(project_id));
  if (!root) co_return std::unexpected(root.error());
  std::vector<std::string> args{"--literal-pathspecs", "show", "--name-status", "-z",
                                "--no-ext-diff",       "--format=", sha};
  git::ViewGitOutcome read = co_await git::run_log_git(*root, std::move(args), kLimit, kListCap);
  if (std::holds_alternative<git::view::NotARepository>(read)) co_return git::not_a_repo_json();
  if (std::holds_alternative<git::view::TooLarge>(read))
    co_return std::unexpected(GitRefusal::too_large());
  if (std::holds_alternative<git::view::NoCommits>(read))
    co_return std::unexpected(GitRefusal::git_failed());
  if (auto* refused = std::get_if<git::view::Refused>(&read))
    co_return std::unexpected(std::move(refused->refusal));
  // The returns above leave only Output, which std::get relies on; it throws if another
  // alternative gets this far.
  auto files = parse_name_status_z(std::get<git::view::Output>(read).bytes);
  if (!files) co_return std::unexpected(GitRefusal::git_failed());
  boost::json::array list;
  for (const ChangedFile& f : *files) {
    boost::json::object o;
    o["status"] = f.status;
    o["path"] = f.path;
    // The key is left out, not null, when the file was neither renamed nor copied.
    if (f.old_path) o["oldPath"] = *f.old_path;
    list.push_back(std::move(o));
  }
  boost::json::object out;
  out["files"] = std::move(list);
  co_return boost::json::value(std::move(out));
}

rt::Task<ViewReply> workspace_git_scope_counts(cmd::State<db::PoolRegistry> db,
                                               std::string project_id) {
  auto root = co_await git_view_root(db.shared(), std::move(project_id));
  if (!root) co_return std::unexpected(root.error());
  ViewReply reply = co_await scope_counts_in(std::move(*root));
  co_return reply;
}

rt::Task<ViewReply> scope_counts_in(std::filesystem::path root) {
  // 2001 is kScopeScan + 1: the extra subject shows that the history goes on, which a read of
  // exactly 2000 could not tell. Merge subjects take up none of these places.
  std::vector<std::string> args{"log", "--no-merges", "--format=%s", "-n", "2001"};
  git::ViewGitOutcome read = co_await git::run_log_git(root, std::move(args), kLimit, kListCap);
  if (std::holds_alternative<git::view::NotARepository>(read)) co_return git::not_a_repo_json();
  if (std::holds_alternative<git::view::TooLarge>(read))
    co_return std::unexpected(GitRefusal::too_large());
  if (auto* refused = std::get_if<git::view::Refused>(&read))
    co_return std::unexpected(std::move(refused->refusal));
  ScopeCounts counts;
  // NoCommits skips this step and gives an empty map, not an error. The repaired text is a
  // temporary that lives until count_scopes returns; the keys of the map are copies.
  if (auto* out = std::get_if<git::view::Output>(&read))
    counts = count_scopes(process::repair_utf8(out->bytes));
  boost::json::object map;
  for (const auto& [scope, n] : counts.counts) map[scope] = n;
  boost::json::object o;
  o["counts"] = std::move(map);
  o["complete"] = counts.complete;
  co_return boost::json::value(std::move(o));
}

rt::Task<ViewReply> workspace_git_log(cmd::State<db::PoolRegistry> db, std::string project_id,
                                      std::string scope) {
  // This is the same test that count_scopes applies, so a scope listed in the counts is accepted
  // here.
  if (!git::is_plan_scope(scope)) co_return std::unexpected(git::invalid_scope_refusal());
  auto root = co_await git_view_root(db.shared(), std::move(project_id));
  if (!root) co_return std::unexpected(root.error());
  git::ScopedLogRead read = co_await git::scoped_log(*root, std::move(scope), git::ScanSettings{});
  if (auto* refused = std::get_if<GitRefusal>(&read)) co_return std::unexpected(std::move(*refused));
  if (std::holds_alternative<git::NotARepo>(read)) co_return git::not_a_repo_json();
  co_return git::scoped_log_json(std::get<git::ScopedLog>(read));
}

}  // namespace qb::workspace_git
