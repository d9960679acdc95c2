/*
 * Commits chosen paths of a working folder without running git commit and without taking along
 * other staged changes. save_through_seam names a private index and a path list, and Save::engine
 * builds a tree in that index, runs the commit hooks, writes the commit object, moves the branch
 * only if it has not changed, and then brings the live index up to date. Progress goes into the
 * shared Report, which Save::after_failure compares with the current HEAD to choose the failure to
 * report. The engine itself moves no ref before update-ref, so an earlier failure leaves the
 * branch alone. Temporary files are removed on either outcome.
 */
#include "history/git/save_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/seam_git.h"
#include "util/process/line_reader.h"
#include "util/rt/sleep.h"
#include "util/rt/task.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git_seam {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::SeamGitResult;

// A coroutine may not hold a braced list of literals (g++ 12); argument lists
// are built here.
template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

constexpr auto kStepLimit = 30s;
// Cap handed to read_operation when the engine asks whether a merge or similar operation is under
// way.
constexpr std::size_t kOperationCap = 1024 * 1024;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// `name` says which step, hook or operation failed; it stays empty where the kind says enough.
SeamFailure failure(FailureKind kind, std::string name = {}) {
  return SeamFailure{.kind = kind, .name = std::move(name)};
}

// A step that needed clean output and got none.
SeamFailure step_failure(const SeamGitResult& run, std::string step) {
  // Only a timeout keeps its own kind, because after_failure looks for leftover locks in that
  // case. A run that finished badly counts as Failed.
  if (!run && run.error() == git::SeamGitError::TimedOut)
    return failure(FailureKind::TimedOut, std::move(step));
  return failure(FailureKind::Failed, std::move(step));
}

// Looks at the entry itself, so a symbolic link with a missing target still exists. A status that
// cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A git lock file and whether it was already there before the save began its work, so that only
// locks which appeared later are reported as left behind.
struct LockEntry {
  std::string name;
  fs::path path;
  bool existed = false;
};

// What the engine has learned so far. It lives in Save and not in the engine's frame, so it can
// still be read after the engine returned early. `head_read` separates "HEAD was not read yet"
// from "the branch has no commit", since `head_before` is unset in both.
struct Report {
  std::optional<std::uint64_t> staged_outside_before{};
  std::vector<LockEntry> locks{};
  std::optional<fs::path> head_ref_lock{};
  std::optional<std::string> head_before{};
  bool head_read = false;
  std::vector<std::string> saved_paths{};
  std::optional<std::string> new_commit{};
};

// One save attempt. `index` and `pathspec` are temporary names that save_through_seam chooses and
// removes, and the coroutines below use this object by pointer, so it must outlive them.
struct Save {
  fs::path folder;
  fs::path index;
  fs::path pathspec;
  Report report;

  // Runs git in the folder, against the live index unless `private_index` is set. `hook` swaps the
  // usual step limit for the longer-running hook limit and turns on hook mode.
  rt::Task<SeamGitResult> git(std::vector<std::string> args, bool private_index = false,
                              std::optional<std::string> input = std::nullopt,
                              bool hook = false, bool end_detached = true) {
    git::SeamGitRequest request{.limit = hook ? std::chrono::milliseconds(kHookLimit) : kStepLimit,
                                .folder = folder,
                                .args = std::move(args),
                                .input = std::move(input),
                                .hook_mode = hook,
                                .end_detached = end_detached};
    // Leaving the private index out here would make read-tree and add rewrite the user's own
    // staging area.
    if (private_index) request.private_index = index;
    co_return co_await git::run_seam_git(std::move(request));
  }

  bool is_saved(std::string_view path) const {
    return std::ranges::find(report.saved_paths, path) != report.saved_paths.end();
  }

  // Counts paths staged in the live index against HEAD that this save does not cover. None means
  // the count could not be read, which is different from zero. With renames off, both sides of a
  // staged rename are listed and counted.
  rt::Task<std::optional<std::uint64_t>> staged_outside() {
    auto run = co_await git(argv("--no-optional-locks", "diff", "--cached", "--name-only", "-z",
                             "--no-renames", "HEAD", "--"));
    auto out = git::seam_stdout(run);
    if (!out) co_return std::nullopt;
    std::uint64_t count = 0;
    for (const std::string& path : git::nul_list(*out))
      if (!is_saved(path)) ++count;
    co_return count;
  }

  // The tree of the private index, proven to change only the saved paths.
  rt::Task<std::expected<std::string, SeamFailure>> tree_check() {
    auto written = co_await git(argv("write-tree"), true);
    auto out = git::seam_stdout(written);
    const std::string tree = out ? git::first_line_trimmed(*out) : std::string();
    if (tree.empty()) co_return std::unexpected(step_failure(written, "write-tree"));
    // With a parent commit the changed paths are the difference between the two trees. For a first
    // commit every path in the new tree counts as changed.
    std::vector<std::string> args =
        report.head_before
            ? argv("diff-tree", "-r", "--name-only", "-z", "--no-renames",
                                   *report.head_before, tree)
            : argv("ls-tree", "-r", "--name-only", "-z", tree);
    auto changed_run = co_await git(std::move(args));
    auto changed_out = git::seam_stdout(changed_run);
    if (!changed_out) co_return std::unexpected(step_failure(changed_run, "diff-tree"));
    const std::vector<std::string> changed = git::nul_list(*changed_out);
    // Any path outside the saved set refuses the whole save. A hook that stages a generated file
    // into the private index is caught this way, and the sorted list names what it added.
    std::vector<std::string> extra;
    for (const std::string& path : changed)
      if (!is_saved(path)) extra.push_back(path);
    std::ranges::sort(extra);
    if (!extra.empty()) {
      SeamFailure mismatch = failure(FailureKind::TreeMismatch);
      mismatch.extra = std::move(extra);
      co_return std::unexpected(std::move(mismatch));
    }
    // Checked after the extra paths: a tree equal to the parent's would make an empty commit.
    if (changed.empty()) co_return std::unexpected(failure(FailureKind::NothingToSave));
    co_return tree;
  }

  // git stripspace of the text; EmptyMessage when nothing is left.
  rt::Task<std::expected<std::string, SeamFailure>> clean_message(std::string text) {
    // stripspace without options trims blank lines and trailing spaces but keeps lines that start
    // with "#". The text goes in through standard input.
    auto run = co_await git(argv("stripspace"), false, std::move(text));
    auto out = git::seam_stdout(run);
    if (!out) co_return std::unexpected(step_failure(run, "stripspace"));
    if (trim(process::repair_utf8(*out)).empty())
      co_return std::unexpected(failure(FailureKind::EmptyMessage));
    co_return std::string(*out);
  }

  // Runs one hook through "git hook run" with the private index, so it sees exactly what is about
  // to be committed. A hook that is not installed succeeds, and a non-zero exit becomes HookFailed
  // with the end of its output.
  rt::Task<std::expected<void, SeamFailure>> hook(std::string name,
                                                  std::vector<std::string> extra_args) {
    std::vector<std::string> args = argv("hook", "run", "--ignore-missing", name);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto run = co_await git(std::move(args), true, std::nullopt, true);
    if (!run)
      co_return std::unexpected(failure(
          run.error() == git::SeamGitError::TimedOut ? FailureKind::TimedOut : FailureKind::Failed,
          name));
    if (run->exit_code == 0) co_return std::expected<void, SeamFailure>{};
    const std::string err = process::repair_utf8(run->stderr_bytes);
    // These two texts come from git and not from a hook: a usage error for "git hook run", or a
    // git that does not know the command at all. Both are named "git-version" so they are not
    // blamed on the hook.
    if ((run->exit_code == 129 && err.contains("git hook run")) ||
        (err.contains("'hook'") && err.contains("git --help")))
      co_return std::unexpected(failure(FailureKind::Failed, "git-version"));
    SeamFailure failed = failure(FailureKind::HookFailed, name);
    failed.hook_tail = hook_output_tail(run->stdout_bytes, run->stderr_bytes);
    co_return std::unexpected(std::move(failed));
  }

  // Copies the saved paths' entries from the committed tree into the live index and leaves its
  // other entries alone. Without it the saved files would show up as staged reversals of the new
  // commit. Returns true with an empty list, or false with the paths that remain stale.
  rt::Task<std::pair<bool, std::vector<std::string>>> refresh_live_index(std::string tree,
                                                                           std::string zero) {
    auto listed = co_await git(argv("ls-tree", "-r", "-z", tree));
    auto out = git::seam_stdout(listed);
    if (!out) co_return std::pair{false, report.saved_paths};
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> entries;
    for (const std::string& record : git::nul_list(*out)) {
      const auto tab = record.find('\t');
      if (tab == std::string::npos) continue;
      std::string_view head(record.data(), tab);
      const std::string path = record.substr(tab + 1);
      // A record reads "100644 blob ID", then a tab and the path. The text before the first space
      // is the mode and the text after the second is the id; the type between them is not needed.
      const auto s1 = head.find(' ');
      const auto s2 = s1 == std::string_view::npos ? s1 : head.find(' ', s1 + 1);
      if (s2 == std::string_view::npos || path.empty()) continue;
      entries[path] = {std::string(head.substr(0, s1)), std::string(head.substr(s2 + 1))};
    }
    std::string payload;
    for (const std::string& path : report.saved_paths) {
      auto it = entries.find(path);
      // A saved path missing from the tree was deleted by the commit. Mode 0 with an all-zero id
      // tells update-index to remove its entry.
      if (it != entries.end())
        payload += fmt::format("{} {}\t{}", it->second.first, it->second.second, path);
      else
        payload += fmt::format("0 {}\t{}", zero, path);
      payload.push_back('\0');
    }
    // Another git process may hold the index lock for a moment, so a failed write is tried up to
    // five times. Quick failures run at about 0, 0.5, 1, 1.5 and 2 seconds; once two seconds have
    // passed the remaining tries follow without a pause.
    const auto first_began = std::chrono::steady_clock::now();
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto run = co_await git(argv("update-index", "-z", "--index-info"), false, payload);
      if (run && run->exit_code == 0) co_return std::pair{true, std::vector<std::string>{}};
      if (attempt < 5 && std::chrono::steady_clock::now() - first_began < 2s)
        co_await rt::sleep_for(500ms);
    }
    co_return std::pair{false, report.saved_paths};
  }

  rt::Task<SeamOutcome> engine(std::string message, std::vector<std::string> requested);
  rt::Task<SeamFailure> after_failure(SeamFailure failed);
};

// Closes before testing the stream, so that an error in the final flush is reported as well.
bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

// Created exclusively, readable by the user alone.
bool write_pathspec(const fs::path& path, const std::vector<std::string>& paths) {
  std::string bytes;
  for (const std::string& p : paths) {
    bytes += p;
    bytes.push_back('\0');
  }
  // The exclusive flag makes an existing entry of that name, even a symbolic link, an error and
  // not something to write through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from `done`. A result of zero or
  // less ends it as a failure.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is released even when writing failed.
  return ::close(fd) == 0 && ok;
}

// The order matters throughout: refusals that need no change come first, then the private tree,
// the hooks, the second tree check, the commit object, the ref and last the live index. An early
// return hands over a first guess at the failure, which after_failure may replace.
rt::Task<SeamOutcome> Save::engine(std::string message, std::vector<std::string> requested) {
  const std::string trimmed(trim(message));
  if (trimmed.empty()) co_return std::unexpected(failure(FailureKind::EmptyMessage));
  for (const std::string& path : requested)
    if (!save_path_ok(path)) co_return std::unexpected(failure(FailureKind::Failed, "path"));

  auto operation = co_await git::read_operation(folder, kOperationCap, kStepLimit);
  if (!operation) co_return std::unexpected(failure(FailureKind::Failed, "operation"));
  if (*operation != git::GitOperation::None)
    co_return std::unexpected(
        failure(FailureKind::OperationInProgress, std::string(git::operation_name(*operation))));

  // git is asked for the path because in a linked worktree the index does not lie in a ".git"
  // folder under the project.
  auto index_lock_run = co_await git(argv("rev-parse", "--git-path", "index.lock"));
  auto index_lock = git::seam_path_from_output(index_lock_run, folder);
  if (!index_lock) co_return std::unexpected(failure(FailureKind::Failed, "rev-parse"));
  // A short git command may just be finishing, so the lock gets one second look after 200 ms
  // before the save gives up.
  if (exists_no_follow(*index_lock)) {
    co_await rt::sleep_for(200ms);
    if (exists_no_follow(*index_lock)) co_return std::unexpected(failure(FailureKind::Locked));
  }

  git::SeamHead head = co_await git::seam_head(folder);
  if (head.kind == git::SeamHead::Kind::Failed)
    co_return std::unexpected(failure(FailureKind::Failed, "rev-parse"));
  // Set together with `head_before`, because after_failure compares HEAD only once this is true.
  report.head_read = true;
  if (head.kind == git::SeamHead::Kind::Commit) report.head_before = head.id;

  // On a branch this prints a full name such as "refs/heads/main". With -q a detached HEAD exits
  // with 1 and prints nothing, and then HEAD itself is the ref to move.
  auto ref_run = co_await git(argv("symbolic-ref", "-q", "HEAD"));
  std::string ref;
  if (ref_run && ref_run->exit_code == 0)
    ref = git::first_line_trimmed(ref_run->stdout_bytes);
  else if (ref_run && ref_run->exit_code == 1)
    ref = "HEAD";
  else
    co_return std::unexpected(step_failure(ref_run, "symbolic-ref"));
  if (ref.empty()) co_return std::unexpected(failure(FailureKind::Failed, "symbolic-ref"));

  auto ref_lock_run = co_await git(argv("rev-parse", "--git-path", ref + ".lock"));
  auto ref_lock = git::seam_path_from_output(ref_lock_run, folder);
  if (!ref_lock) co_return std::unexpected(failure(FailureKind::Failed, "rev-parse"));
  // Recorded before the first writing step, so a lock that already existed is not later taken for
  // one this save left behind.
  report.locks.push_back(LockEntry{"index.lock", *index_lock, exists_no_follow(*index_lock)});
  report.locks.push_back(LockEntry{ref + ".lock", *ref_lock, exists_no_follow(*ref_lock)});
  report.head_ref_lock = *ref_lock;

  std::vector<bool> present;
  present.reserve(requested.size());
  bool any_gone = false;
  for (const std::string& path : requested) {
    present.push_back(exists_no_follow(folder / path));
    if (!present.back()) any_gone = true;
  }
  // Listed only when a requested path is gone from disk, to tell a deletion, which can be
  // committed, from a path git has never had.
  std::unordered_set<std::string> head_files;
  if (any_gone && report.head_before) {
    auto listed = co_await git(argv("ls-tree", "-r", "--name-only", "-z", *report.head_before));
    auto out = git::seam_stdout(listed);
    if (!out) co_return std::unexpected(step_failure(listed, "ls-tree"));
    for (std::string& path : git::nul_list(*out)) head_files.insert(std::move(path));
  }
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    // Repeats are dropped, keeping the first position. A path neither on disk nor in HEAD is
    // dropped too, since git add fails on a path that matches nothing.
    if (!seen.insert(requested[i]).second) continue;
    if (!present[i] && !head_files.contains(requested[i])) continue;
    report.saved_paths.push_back(requested[i]);
  }
  if (report.saved_paths.empty()) co_return std::unexpected(failure(FailureKind::NothingToSave));

  // Without a first commit there is no HEAD to compare with, so the count stays 0.
  report.staged_outside_before = 0;
  if (report.head_before) {
    auto before = co_await staged_outside();
    report.staged_outside_before = before;
  }

  // The private index starts from HEAD and not from the live index. If a.c and b.c are both staged
  // and only a.c is saved, b.c keeps its committed content in the new tree.
  std::vector<std::string> seed_args = report.head_before ? argv("read-tree", *report.head_before)
                                                          : argv("read-tree", "--empty");
  auto seeded = co_await git(std::move(seed_args), true);
  if (!git::seam_stdout(seeded)) co_return std::unexpected(step_failure(seeded, "read-tree"));

  if (!write_pathspec(pathspec, report.saved_paths))
    co_return std::unexpected(failure(FailureKind::Failed, "pathspec-file"));
  // Literal pathspecs keep a name such as "a[1].c" from being read as a pattern, and the
  // NUL-separated file avoids quoting and command-line length limits. For a path gone from disk,
  // add stages its removal.
  auto added = co_await git(argv("--literal-pathspecs", "add",
                             "--pathspec-from-file=" + pathspec.string(), "--pathspec-file-nul",
                             "--"),
                            true);
  if (!git::seam_stdout(added)) co_return std::unexpected(step_failure(added, "add"));

  // Run before the hooks, so that an empty or mismatched save stops without starting any of them.
  auto first_tree = co_await tree_check();
  if (!first_tree) co_return std::unexpected(first_tree.error());

  auto cleaned = co_await clean_message(trimmed);
  if (!cleaned) co_return std::unexpected(cleaned.error());

  // The message file lies in git's own directory, where it cannot appear as a change in the
  // working tree.
  auto file_run = co_await git(argv("rev-parse", "--git-path", "QB_SAVE_EDITMSG"));
  auto file_out = git::seam_stdout(file_run);
  const std::string file_line = file_out ? git::first_line_trimmed(*file_out) : std::string();
  if (file_line.empty()) co_return std::unexpected(failure(FailureKind::Failed, "message-file"));
  fs::path message_file(file_line);
  // git may answer relative to the project folder, while this process can have another working
  // directory. `hook_arg` keeps git's spelling for the commands, apart from the slashes.
  if (message_file.is_relative()) message_file = folder / message_file;
  std::string hook_arg = file_line;
  std::ranges::replace(hook_arg, '\\', '/');
  if (!write_file(message_file, *cleaned))
    co_return std::unexpected(failure(FailureKind::Failed, "message-file"));

  // The same order in which git commit runs them; "message" is the source word git passes when the
  // text was given up front. The first hook that fails ends the save.
  auto pre_commit = co_await hook("pre-commit", std::vector<std::string>{});
  if (!pre_commit) co_return std::unexpected(pre_commit.error());
  auto prepare = co_await hook("prepare-commit-msg", argv("--", hook_arg, "message"));
  if (!prepare) co_return std::unexpected(prepare.error());
  auto commit_msg = co_await hook("commit-msg", argv("--", hook_arg));
  if (!commit_msg) co_return std::unexpected(commit_msg.error());

  // The hooks may have edited the file, so it is read again, cleaned and checked for emptiness
  // once more. The cleaned text is written back because commit-tree reads this file.
  auto reread = read_file(message_file);
  if (!reread) co_return std::unexpected(failure(FailureKind::Failed, "message-file"));
  auto final_message = co_await clean_message(std::move(*reread));
  if (!final_message) co_return std::unexpected(final_message.error());
  if (!write_file(message_file, *final_message))
    co_return std::unexpected(failure(FailureKind::Failed, "message-file"));
  const std::string subject = git::first_line_trimmed(*final_message);

  // The pre-commit hook may have changed the private index. This second tree, and not the first
  // one, is what gets committed.
  auto tree = co_await tree_check();
  if (!tree) co_return std::unexpected(tree.error());

  // commit-tree does not follow commit.gpgSign by itself, so the setting is read here. Exit 1 with
  // no output means it is not set. Other results stop the save, so that a commit meant to be
  // signed is not made unsigned.
  auto signing_run = co_await git(argv("config", "--type=bool", "--get", "commit.gpgSign"));
  bool sign = false;
  if (signing_run && signing_run->exit_code == 0 && !signing_run->truncated) {
    const std::string value = git::first_line_trimmed(signing_run->stdout_bytes);
    if (value == "true")
      sign = true;
    else if (value != "false")
      co_return std::unexpected(failure(FailureKind::Failed, "config"));
  } else if (!(signing_run && signing_run->exit_code == 1 &&
               git::first_line_trimmed(signing_run->stdout_bytes).empty())) {
    co_return std::unexpected(failure(FailureKind::Failed, "config"));
  }

  std::vector<std::string> commit_args = argv("commit-tree", *tree);
  if (report.head_before) {
    commit_args.emplace_back("-p");
    commit_args.push_back(*report.head_before);
  }
  if (sign) commit_args.emplace_back("-S");
  commit_args.emplace_back("-F");
  commit_args.push_back(hook_arg);
  // Runs in hook mode and under the hook limit, but against the live index setting, since the tree
  // is already written.
  auto committed = co_await git(std::move(commit_args), false, std::nullopt, true, false);
  auto commit_out = git::seam_stdout(committed);
  const std::string commit = commit_out ? git::first_line_trimmed(*commit_out) : std::string();
  if (commit.empty()) co_return std::unexpected(step_failure(committed, "commit-tree"));
  // Stored before the ref moves. If update-ref times out after doing its work, save_through_seam
  // recognises the commit by this id.
  report.new_commit = commit;

  // Sized from the new id, so it fits both 40-digit and 64-digit repositories. As the expected old
  // value it means that the ref must not exist yet.
  const std::string zero(commit.size(), '0');
  const std::string reflog =
      (report.head_before ? "commit: " : "commit (initial): ") + subject;
  // Passing the old id makes the move conditional: a commit made by someone else during the hooks
  // causes a refusal and is not overwritten. HeadMoved is provisional here, and after_failure
  // checks whether HEAD really differs.
  auto moved = co_await git(
      argv("update-ref", "-m", reflog, ref, commit, report.head_before.value_or(zero)));
  if (!moved) co_return std::unexpected(step_failure(moved, "update-ref"));
  if (moved->exit_code != 0) co_return std::unexpected(failure(FailureKind::HeadMoved));

  SeamSaved saved{.staged_outside_before = report.staged_outside_before,
                  .commit = commit,
                  .short_commit = commit.substr(0, 7),
                  .saved_paths = report.saved_paths};
  // The commit already stands, so from here on trouble is noted in the result and no longer fails
  // the save.
  auto refreshed = co_await refresh_live_index(*tree, zero);
  saved.index_refreshed = refreshed.first;
  saved.index_stale_paths = std::move(refreshed.second);

  // Runs after the live index is refreshed and uses it, unlike the earlier hooks. The tail is set
  // for a timeout, a run without a result or a non-zero exit, and is left untouched on success.
  auto post = co_await git(argv("hook", "run", "--ignore-missing", "post-commit"), false, std::nullopt,
                           true);
  if (!post && post.error() == git::SeamGitError::TimedOut)
    saved.post_commit_tail =
        argv("(The post-commit hook passed its time limit and was stopped.)");
  else if (!post)
    saved.post_commit_tail = std::vector<std::string>{};
  else if (post->exit_code != 0)
    saved.post_commit_tail = hook_output_tail(post->stdout_bytes, post->stderr_bytes);
  saved.staged_outside_after = co_await staged_outside();
  co_return saved;
}

// Reads HEAD again to refine the engine's answer. A HEAD that changed outranks the original
// failure. A refused update-ref with HEAD unchanged becomes Locked if the ref's lock exists,
// otherwise Failed. A timeout gains the names of locks that appeared during the save.
rt::Task<SeamFailure> Save::after_failure(SeamFailure failed) {
  git::SeamHead now = co_await git::seam_head(folder);
  const bool available = now.kind != git::SeamHead::Kind::Failed;
  std::optional<std::string> current;
  if (now.kind == git::SeamHead::Kind::Commit) current = now.id;
  if (report.head_read && available && current != report.head_before) {
    failed = failure(FailureKind::HeadMoved);
  } else if (failed.kind == FailureKind::HeadMoved) {
    failed = report.head_ref_lock && exists_no_follow(*report.head_ref_lock)
                 ? failure(FailureKind::Locked)
                 : failure(FailureKind::Failed, "update-ref");
  } else if (failed.kind == FailureKind::TimedOut) {
    std::vector<std::string> stale;
    for (const LockEntry& lock : report.locks)
      if (!lock.existed && exists_no_follow(lock.path)) stale.push_back(lock.name);
    if (!stale.empty()) failed.stale_lock = std::move(stale);
  }
  // Left unset when HEAD could not be read, so the caller does not take an unread HEAD for one
  // without commits.
  if (available) failed.head_after = current;
  co_return failed;
}

}  // namespace

// Accepts relative paths made of plain names, split at either slash. "src/a.c" passes, while
// "../a", "a//b" and "a/" fail, the last because an empty part follows the slash.
bool save_path_ok(std::string_view path) {
  if (path.empty() || path == "." || path.front() == '/' || path.front() == '\\') return false;
  while (true) {
    const auto sep = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, sep);
    if (part.empty() || part == "." || part == "..") return false;
    // A drive ("C:") or a stream name is no plain name.
    if (part.contains(':')) return false;
    if (sep == std::string_view::npos) return true;
    path.remove_prefix(sep + 1);
  }
}

// Makes a short tag so that spellings of one folder agree: "C:\Work\" and "c:/work" both hash as
// "c:/work". Only ASCII letters are folded. The FNV-1a hash is cut to its low 32 bits, giving
// eight hex digits; folders may share a tag, so names also need a unique part.
std::string folder_tag(std::string_view folder) {
  std::string text = process::repair_utf8(folder);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  while (text.ends_with('/')) text.pop_back();
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash & 0xffffffffu));
}

// Removes entries with this module's name prefix that are more than 24 hours old, which spares the
// files of saves still running. Entries with an unreadable or future time are skipped, and a
// failed removal is ignored.
void sweep_stale_save_files(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempPrefix)) continue;
    std::error_code time_ec;
    const auto modified = fs::last_write_time(it->path(), time_ec);
    if (time_ec || modified > now) continue;
    if (now - modified > std::chrono::hours(24)) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

std::vector<std::string> hook_output_tail(std::string_view out, std::string_view err) {
  std::vector<std::string> lines;
  for (std::string_view stream : {out, err}) {
    const std::string text = process::repair_utf8(stream);
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      while (line.ends_with('\r')) line.remove_suffix(1);
      // Copied into a string, since `text` ends with this round of the loop.
      lines.emplace_back(line);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() > 8) lines.erase(lines.begin(), lines.end() - 8);
  return lines;
}

rt::Task<SeamOutcome> save_through_seam(SaveRequest request) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  auto sweep = [temp] { sweep_stale_save_files(temp, fs::file_time_type::clock::now()); };
  // Scanning the temporary directory blocks, so it is handed to run_blocking and not done in the
  // coroutine itself.
  co_await rt::run_blocking(std::move(sweep));
  const std::string prefix =
      fmt::format("{}{}-", kTempPrefix, folder_tag(request.folder.string()));
  // A fresh id for each save keeps two saves of the same folder from sharing an index or a path
  // list.
  const std::string id = new_uuid_v4();
  Save save{.folder = request.folder,
            .index = temp / (prefix + "index-" + id),
            .pathspec = temp / (prefix + "paths-" + id),
            .report = {}};
  SeamOutcome outcome = co_await save.engine(std::move(request.message), std::move(request.paths));
  if (!outcome) {
    // Runs while `save` still holds the report, which shows how far the engine came.
    SeamFailure failed = co_await save.after_failure(std::move(outcome.error()));
    // The commit is in place after all: the branch holds it.
    if (save.report.new_commit && failed.head_after == save.report.new_commit) {
      // Reported as saved, but with the index not refreshed and all saved paths listed as stale,
      // because the engine returned before that step.
      outcome = SeamSaved{.staged_outside_before = save.report.staged_outside_before,
                          .commit = *save.report.new_commit,
                          .short_commit = save.report.new_commit->substr(0, 7),
                          .index_refreshed = false,
                          .index_stale_paths = save.report.saved_paths,
                          .saved_paths = save.report.saved_paths};
    } else {
      outcome = std::unexpected(std::move(failed));
    }
  }
  // git writes an index through a ".lock" file beside it, which a stopped run can leave behind.
  // Files that were never created are no problem, as removal errors are dropped.
  for (const fs::path& file :
       {save.index, fs::path(save.index.string() + ".lock"), save.pathspec}) {
    std::error_code remove_ec;
    fs::remove(file, remove_ec);
  }
  co_return outcome;
}

}  // namespace qb::git_seam
