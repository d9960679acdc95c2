/*
 * Builds a commit from a list of paths with git plumbing commands, each run as a separate process.
 * Control runs one way through authored_commit: sweep old files, name the branch, seed and fill a
 * private index, write a tree, compare it with the base, create the commit object, move the
 * branch, then update the user's index. Until the branch moves, a failed step ends in a refusal
 * with a reason; after that the commit stands and a failure is merely logged. The steps share the
 * base head, the private index path and the tree id, so their order cannot change. Helpers parse
 * git's listings and manage the temporary files.
 */
#include "agents/landing/authored_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/git_cmd/status_readers.h"
#include "util/private_dirs.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::landing::authored_commit";
// Far above the 30-second limit of one git command, so the sweep of one call does not take the
// files of another that is still at work.
constexpr auto kStaleAfter = std::chrono::seconds(86'400);

using TreeMap = std::map<std::string, std::pair<std::string, std::string>>;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Two layers must hold: the Result has a value, and git itself reported success. After a true
// answer the caller can read the output through the Result.
bool ran_ok(const Result<git::GitOutput>& run) {
  return run && run->success();
}

// The parameters are taken by value because this is a coroutine: its frame then owns them while it
// is suspended, whatever the caller does with its own variables.
rt::Task<Result<git::GitOutput>> git_in(fs::path root, std::vector<std::string> args) {
  process::Command command = git::git_command(root, std::move(args));
  co_return co_await git::run_git(std::move(command), kSeamGitLimit);
}

// The same against the call's private index.
rt::Task<Result<git::GitOutput>> git_private(fs::path root, std::vector<std::string> args,
                                             fs::path index) {
  // The environment must be set before the command is moved into run_git; without it git would
  // work on the user's own index.
  process::Command command = git::git_command(root, std::move(args));
  private_index_env(command, index);
  co_return co_await git::run_git(std::move(command), kSeamGitLimit);
}

// Leaves committed false and commit_sha empty. The reason is what tells a refusal from a call that
// had nothing to commit, since both have committed false.
AuthoredCommitOutcome refused(const AuthoredCommitRequest& request, std::string_view reason) {
  AuthoredCommitOutcome out;
  out.base_head = request.base_head;
  out.reason = std::string(reason);
  return out;
}

AuthoredCommitOutcome stage_failed(const AuthoredCommitRequest& request, std::string_view step,
                                   const Result<git::GitOutput>& run) {
  // Git's own text goes to the log, cut to 400 without splitting a character; the caller gets just
  // the fixed reason.
  const std::string failure = git::clip_to_char_boundary(git::git_failure_text(run), 400);
  QB_WARN(kTarget, kStageFailureWarning, {"step", std::string(step)}, {"git", failure});
  return refused(request, kAuthoredStageFailed);
}

// A fresh file of the seam's own, created exclusively and readable by us alone.
Result<void> create_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail when the name already exists, even as a symbolic link, so nothing
  // is overwritten. O_CLOEXEC keeps the descriptor out of the git processes started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  // A write may take fewer bytes than offered: with 10 bytes and a first write of 4, the next one
  // starts at offset 4 with 6 left. Empty input skips the loop and leaves an empty file, which is
  // how the index file is made.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written; done is unchanged, so the same range
      // is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that was delayed until now, so a failure here also discards
  // the file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), std::strerror(e)));
  }
  return {};
}

// The call's two files, removed on every way out once they were named.
struct TempFiles {
  // An empty path means that this call created no such file, and the destructor then leaves it
  // alone.
  fs::path index;
  fs::path pathspec;
  TempFiles() = default;
  // A copy would delete the same files a second time, possibly while the first owner still needs
  // them.
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    // The error_code overloads keep the destructor from throwing; a file that is already gone is
    // no problem.
    std::error_code ignored;
    if (!index.empty()) {
      fs::remove(index, ignored);
      // Git writes its new index to this name beside the old one, and a git process that was
      // killed can leave it behind.
      fs::remove(fs::path(index.string() + ".lock"), ignored);
    }
    if (!pathspec.empty()) fs::remove(pathspec, ignored);
  }
};

// ls-tree -r -z ("mode type id\tpath") or ls-files --stage -z ("mode id
// stage\tpath", only stage 0 kept): path -> (mode, id).
TreeMap parse_nul_listing(std::string_view text, bool index_listing) {
  TreeMap out;
  for (const std::string& record : git::split_nul_paths(text)) {
    // The first tab ends the header, so a path that itself contains tabs stays whole. For a tree
    // listing, "100644 blob abc", a tab and "a.txt" give the fields 100644, blob and abc, stored
    // as a.txt -> (100644, abc).
    const auto tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = record.substr(tab + 1);
    if (path.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    const std::string header = record.substr(0, tab);
    // With <= a header that ends in a space still yields its last, empty field; the loop ends
    // through the break once no further space is found.
    while (start <= header.size()) {
      const auto space = header.find(' ', start);
      fields.push_back(
          header.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    if (fields.size() < 3) continue;
    if (index_listing) {
      // Stages 1 to 3 are the sides of an unresolved merge, which offer no single id to compare.
      if (fields[2] != "0") continue;
      out[path] = {fields[0], fields[1]};
    } else {
      out[path] = {fields[0], fields[2]};
    }
  }
  return out;
}

// Uses lstat, so a symbolic link whose target is missing still counts as present: git stores the
// link itself. A failed lstat of whatever kind counts as absent.
bool lexists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Walking a folder blocks, so the work goes through run_blocking instead of running in the
// coroutine. Without a temporary folder there is nothing to sweep, and the outcome is dropped
// because cleaning up must not stop a commit.
rt::Task<void> run_sweep() {
  auto job = [] {
    auto folder = seam_temp_dir();
    if (folder) sweep_stale_seam_temp_files(*folder, fs::file_time_type::clock::now());
    return 0;
  };
  (void)co_await rt::run_blocking(std::move(job));
}

}  // namespace

// Literal pathspecs make git read characters such as * and [ in a listed path as themselves, so a
// file named "a*.txt" does not also stage "ab.txt".
void private_index_env(process::Command& command, const fs::path& index_path) {
  git::set_env(command, "GIT_INDEX_FILE", index_path.string());
  git::set_env(command, "GIT_LITERAL_PATHSPECS", "1");
}

// The key merely labels the temporary file names; a fresh UUID follows it, so two roots with the
// same 32 bits still get different files. The root "/" loses its slash and becomes empty, the loop
// does not run, and the key is the low half of the starting value, "84222325".
std::string seam_repository_key(std::string_view repo_root) {
  std::string normal(repo_root);
  for (char& c : normal)
    if (c == '\\') c = '/';
  while (normal.ends_with('/')) normal.pop_back();
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Read as unsigned char so that a byte of 0x80 or more does not turn negative and flip the upper
  // bits of the hash.
  for (unsigned char c : normal) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash & 0xffffffffULL));
}

// Fails instead of falling back further when the folder cannot be created, belongs to another user
// or cannot be narrowed.
Result<fs::path> seam_temp_dir() {
  fs::path folder;
  const std::optional<std::string> runtime = env::get("XDG_RUNTIME_DIR");
  // A relative value is passed over, since the folder would then depend on the current directory.
  if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    folder = fs::path(*runtime) / "quillbark";
  } else {
    ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
    folder = data / "seam";
  }
  TRY(create_private_dirs(folder));
  struct stat st {};
  // Uses lstat so that a symbolic link at this name is judged itself and fails the folder test
  // below, rather than being followed to its target.
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(ErrorKind::Io, fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(ErrorKind::Io, fmt::format("{}: not a folder of this user", folder.string()));
  // The mask picks the group and other bits: 0755 & 0077 is 0055, so the mode is narrowed, while
  // 0700 gives 0 and needs no call. This comes after the owner test, so another user's folder is
  // not touched.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(ErrorKind::Io, fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  return folder;
}

void sweep_stale_seam_temp_files(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // Other files in the folder are left alone. An index's ".lock" file begins with the index
    // prefix too, so it is swept as well.
    if (!name.starts_with(kIndexFilePrefix) && !name.starts_with(kPathspecFilePrefix)) continue;
    std::error_code time_ec;
    const auto modified = fs::last_write_time(it->path(), time_ec);
    // A time in the future, for instance after the clock was set back, gives no usable age, so the
    // file stays.
    if (time_ec || modified > now) continue;
    if (now - modified > kStaleAfter) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

// With 450 entries this yields three runs of 200, 200 and 50; an empty list yields none. The fixed
// layout of two leading arguments and two per entry matters, because authored_commit works out the
// number of entries from the argument count.
std::vector<std::vector<std::string>> reconcile_update_commands(
    const std::vector<std::string>& entries) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = 0; at < entries.size(); at += kReconcileChunk) {
    // Without --add git refuses a path that the index does not hold yet, which is the case for a
    // newly created file.
    std::vector<std::string> args = {"update-index", "--add"};
    for (std::size_t i = at; i < entries.size() && i < at + kReconcileChunk; ++i) {
      args.emplace_back("--cacheinfo");
      args.push_back(entries[i]);
    }
    out.push_back(std::move(args));
  }
  return out;
}

// Three kinds of result: committed is true, or reason is set, or neither, which means that there
// was nothing to commit.
rt::Task<AuthoredCommitOutcome> authored_commit(AuthoredCommitRequest request) {
  co_await run_sweep();
  AuthoredCommitOutcome out;
  out.base_head = request.base_head;
  if (request.paths.empty()) co_return out;

  const fs::path root = request.repo_root;
  const std::string key = seam_repository_key(root.string());
  // Lives in the coroutine's frame, so its destructor runs at whichever co_return ends the call.
  // Its paths are filled in after the files were created, so a name that was already taken is not
  // deleted.
  TempFiles files;
  auto folder = seam_temp_dir();
  if (!folder) {
    QB_WARN(kTarget, kStageFailureWarning, {"step", std::string("temp-folder")},
            {"error", folder.error().message()});
    co_return refused(request, kAuthoredStageFailed);
  }
  // The UUID keeps simultaneous calls on the same repository from sharing an index.
  const fs::path index_path = *folder / (std::string(kIndexFilePrefix) + key + "-" + new_uuid_v4());
  const fs::path spec_path =
      *folder / (std::string(kPathspecFilePrefix) + key + "-" + new_uuid_v4());

  std::vector<std::string> branch_args = {"symbolic-ref", "--quiet", "HEAD"};
  auto branch_run = co_await git_in(root, std::move(branch_args));
  // With a detached HEAD symbolic-ref fails, which leaves the name empty and so fails the prefix
  // test below. The full name, such as "refs/heads/main", is kept for update-ref.
  const std::string branch =
      branch_run && branch_run->success() ? trimmed(branch_run->stdout_bytes) : std::string();
  if (!branch.starts_with("refs/heads/")) co_return refused(request, kDetachedHead);

  // A path that is neither in the base commit nor on disk makes git add fail
  // for the whole list; it has nothing to stage, so it is left out.
  std::optional<TreeMap> base_map;
  std::vector<std::string> staged;
  staged.reserve(request.paths.size());
  for (const std::string& path : request.paths) {
    if (lexists(root / path)) {
      staged.push_back(path);
      continue;
    }
    // The base is listed at most once, and not before a path turns out to be missing on disk. If
    // the base holds that path, the file was deleted and git add records the deletion.
    if (!base_map) {
      std::vector<std::string> base_args = {"ls-tree", "-r", "-z", request.base_head};
      auto base_run = co_await git_in(root, std::move(base_args));
      if (!ran_ok(base_run)) co_return stage_failed(request, "ls-tree", base_run);
      base_map = parse_nul_listing(base_run->stdout_bytes, false);
    }
    if (base_map->contains(path)) staged.push_back(path);
  }

  // A NUL after each path matches --pathspec-file-nul and allows names with line breaks; passing
  // the list in a file avoids the limit on command-line length.
  std::string spec;
  for (const std::string& path : staged) {
    spec += path;
    spec.push_back('\0');
  }
  if (!create_private_file(spec_path, spec)) co_return refused(request, kAuthoredStageFailed);
  files.pathspec = spec_path;
  if (auto made = create_private_file(index_path, {}); !made) {
    QB_WARN(kTarget, kStageFailureWarning, {"step", std::string("index-file")},
            {"error", made.error().message()});
    co_return refused(request, kAuthoredStageFailed);
  }
  files.index = index_path;

  // Seeding gives each path that was not requested its base content. Starting from an empty index,
  // the tree would hold just the added paths and the rest would look deleted. Without -m,
  // read-tree replaces the index instead of merging into it.
  std::vector<std::string> seed_args = {"read-tree", request.base_head};
  auto seed = co_await git_private(root, std::move(seed_args), index_path);
  if (!ran_ok(seed)) co_return stage_failed(request, "read-tree", seed);

  // With nothing to stage the tree equals the base, and the call ends further down without a
  // commit or a reason.
  if (!staged.empty()) {
    // --force: a requested path that the ignore rules cover is one the user's
    // index already tracks (status lists no other ignored file); naming it is
    // the request, and without the flag git refuses the whole list.
    std::vector<std::string> add_args = {"add", "--force",
                                         "--pathspec-from-file=" + spec_path.string(),
                                         "--pathspec-file-nul", "--"};
    auto add = co_await git_private(root, std::move(add_args), index_path);
    if (!ran_ok(add)) co_return stage_failed(request, "add", add);
  }

  std::vector<std::string> tree_args = {"write-tree"};
  auto tree_run = co_await git_private(root, std::move(tree_args), index_path);
  if (!ran_ok(tree_run)) co_return stage_failed(request, "write-tree", tree_run);
  const std::string tree = trimmed(tree_run->stdout_bytes);
  if (tree.empty()) co_return stage_failed(request, "write-tree-empty", tree_run);

  // Compares the base with the built tree by name. If "src" is requested and is a folder, git add
  // stages the files below it; "src/a.c" then shows up here but is not in the request, and the
  // call is refused.
  std::vector<std::string> proof_args = {
      "diff-tree", "-r", "-z", "--name-only", "--no-commit-id", request.base_head, tree};
  auto proof = co_await git_private(root, std::move(proof_args), index_path);
  if (!ran_ok(proof)) co_return stage_failed(request, "diff-tree", proof);
  const std::vector<std::string> changed = git::split_nul_paths(proof->stdout_bytes);
  const std::set<std::string> wanted(request.paths.begin(), request.paths.end());
  for (const std::string& path : changed) {
    if (!wanted.contains(path)) {
      QB_WARN(kTarget, kMismatchWarning, {"path", git::clip_to_char_boundary(path, 200)});
      co_return refused(request, kStagedSetMismatch);
    }
  }
  // The requested paths already have their base content; an empty commit is not made.
  if (changed.empty()) co_return out;

  // This creates the commit object with the base as its one parent, but no branch refers to it
  // yet, so a failure here changes nothing the user sees.
  std::vector<std::string> commit_args = {"commit-tree",     tree, "-p",
                                          request.base_head, "-m", request.message};
  auto commit_run = co_await git_in(root, std::move(commit_args));
  if (!ran_ok(commit_run)) co_return stage_failed(request, "commit-tree", commit_run);
  const std::string commit = trimmed(commit_run->stdout_bytes);
  if (commit.empty()) co_return stage_failed(request, "commit-tree-empty", commit_run);

  // The last argument is the value git expects the branch to have. Git checks it and moves the
  // branch as one step; a separate check beforehand would leave a gap for another commit.
  std::vector<std::string> update_args = {"update-ref", branch, commit, request.base_head};
  auto update = co_await git_in(root, std::move(update_args));
  if (!ran_ok(update)) {
    auto head = co_await git::head_sha(root);
    QB_WARN(kTarget, kHeadMovedWarning, {"expected", request.base_head},
            {"observed", head.value_or("")});
    AuthoredCommitOutcome moved = refused(request, kHeadMovedDuringCommit);
    // Here commit_sha is the HEAD observed after the failure, not the commit just built, so
    // callers must look at committed before they use it.
    moved.commit_sha = head;
    co_return moved;
  }

  // The branch has moved, so the result is fixed before the index work; the returns below keep
  // committed true.
  out.committed = true;
  out.committed_paths = changed;
  out.commit_sha = commit;

  // The live index follows the commit only where it still holds the base.
  std::vector<std::string> new_tree_args = {"ls-tree", "-r", "-z", tree};
  auto new_run = co_await git_in(root, std::move(new_tree_args));
  std::vector<std::string> base_list_args = {"ls-tree", "-r", "-z", request.base_head};
  auto base_run = co_await git_in(root, std::move(base_list_args));
  // Runs without the private environment, because it must list the user's own index.
  std::vector<std::string> live_args = {"ls-files", "--stage", "-z"};
  auto live_run = co_await git_in(root, std::move(live_args));
  if (!ran_ok(new_run) || !ran_ok(base_run) || !ran_ok(live_run)) co_return out;
  const TreeMap new_tree = parse_nul_listing(new_run->stdout_bytes, false);
  const TreeMap base = parse_nul_listing(base_run->stdout_bytes, false);
  const TreeMap live = parse_nul_listing(live_run->stdout_bytes, true);

  std::vector<std::string> entries;
  std::vector<std::string> removals;
  for (const std::string& path : request.paths) {
    const auto in_live = live.find(path);
    const auto in_base = base.find(path);
    // Mode and id must both agree, so a change of the executable bit alone also counts as the
    // user's own staging.
    const bool matches_base =
        in_live != live.end() && in_base != base.end() && in_base->second == in_live->second;
    // If the base has id A and the index has id C, the user staged something else, and updating
    // the entry would lose it. A new file found in neither passes on and is added.
    if (in_live != live.end() && !matches_base) continue;
    // Entries take the form "mode,id,path" that --cacheinfo reads. A path missing from the new
    // tree was deleted by the commit, so its index entry must go too.
    if (const auto in_new = new_tree.find(path); in_new != new_tree.end())
      entries.push_back(in_new->second.first + "," + in_new->second.second + "," + path);
    else if (in_live != live.end())
      removals.push_back(path);
  }
  for (std::vector<std::string>& args : reconcile_update_commands(entries)) {
    // Taken before args is moved away: a full run has 402 arguments, and (402 - 2) / 2 is 200.
    const std::size_t size = (args.size() - 2) / 2;
    auto run = co_await git_in(root, std::move(args));
    if (ran_ok(run))
      out.live_index_updated += size;
    else
      QB_WARN(kTarget, kReconcileChunkWarning, {"entries", size},
              {"git", git::git_failure_text(run)});
  }
  for (std::size_t at = 0; at < removals.size(); at += kReconcileChunk) {
    // --force-remove drops the entry even if a file of that name is on disk again, and "--" keeps
    // a path that begins with a dash from being read as an option.
    std::vector<std::string> args = {"update-index", "--force-remove", "--"};
    std::size_t size = 0;
    for (std::size_t i = at; i < removals.size() && i < at + kReconcileChunk; ++i, ++size)
      args.push_back(removals[i]);
    auto run = co_await git_in(root, std::move(args));
    if (ran_ok(run))
      out.live_index_updated += size;
    else
      QB_WARN(kTarget, kReconcileRemovalWarning, {"entries", size},
              {"git", git::git_failure_text(run)});
  }
  co_return out;
}

}  // namespace qb::landing
