/*
 * Brings a project folder back to a recorded keyframe through git, either on a fresh branch or by
 * rewriting the files on the current one. Both commands look up the keyframe's tree in the
 * database, pass the shared guards, then check the folder before they change anything in it. The
 * rewind builds its commit and branch ref first and moves the folder only with the checkout, so a
 * failure before that leaves HEAD and the files alone. The restore stashes pending work before it
 * overwrites files. The lease sits in a local of each coroutine and so lasts until the command
 * answers.
 */
#include "history/time_machine/rewind.h"

#include <fmt/format.h>

#include <ctime>

#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_git.h"
#include "log/log.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRewindTarget = "quillbark_lib::commands::time_machine::rewind";
constexpr std::string_view kRestoreTarget =
    "quillbark_lib::commands::time_machine::restore_in_place";
constexpr std::string_view kZeroOid = "0000000000000000000000000000000000000000";

// Git ends its answers with a newline, so ids and words are passed through here before they are
// compared or reused. Text of nothing but whitespace comes back empty, which is how a clean status
// is recognised.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::unexpected<Error> failure(std::string text) {
  return std::unexpected(Error(ErrorKind::Io, std::move(text)));
}

// Takes the lease into `lease` (held for the whole command), or answers the
// refusal; checked before any read of the folder.
std::optional<std::string> guard_refusal(const RestoreGuards& guards,
                                         std::optional<std::any>& lease) {
  // The turn check comes first, so no lease is taken while an agent is in a turn. A guard function
  // left empty is skipped, not treated as a refusal.
  if (guards.turn_running && guards.turn_running()) return std::string(kKeyframeTurnText);
  if (guards.take_lease) {
    lease = guards.take_lease();
    // An empty answer means the lease was not granted. `lease` belongs to the caller, so a granted
    // one outlives this function.
    if (!lease) return std::string(kKeyframeBusyText);
  }
  return std::nullopt;
}

// Both settings present (the last of each, as git would author with them),
// read with one git run.
rt::Task<bool> identity_present(fs::path folder) {
  std::vector<std::string> args{"config", "--get-regexp", "^user\\.(name|email)$"};
  auto listed = co_await time_machine_git(folder, std::move(args));
  // A failed run counts as a missing identity; git config also exits with an error when nothing
  // matches.
  if (!listed) co_return false;
  std::string name, email;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first space separates key from value: "user.name Build Bot" gives the value "Build
    // Bot". A key without a value gives an empty one, and that replaces an earlier value too.
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string value =
        space == std::string_view::npos ? std::string() : trimmed(line.substr(space + 1));
    (key == "user.name" ? name : email) = value;
  }
  co_return !name.empty() && !email.empty();
}

}  // namespace

// The id part is cut to 8 characters, so "4f2a91c07d3e" adds "4f2a91c0"; a shorter id is used
// whole. UTC keeps the time part from repeating when local clocks are set back.
std::string rewind_branch_name(std::chrono::system_clock::time_point now,
                               std::string_view keyframe_id) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &utc);
  return fmt::format("{}{}-{}", kRewindBranchPrefix, std::string_view(buf, n),
                     keyframe_id.substr(0, 8));
}

rt::Task<Result<RewindResult>> time_machine_rewind_to(Registry db,
                                                      std::shared_ptr<TimeMachineState> state,
                                                      KeyframePayload payload,
                                                      RestoreGuards guards) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  // `serial` stays in the coroutine frame to the end, so no other holder of this lock can run
  // between the status check, the checkout and the resume below.
  auto serial = co_await state->operations.lock();
  const fs::path folder(payload.project_path);
  // The tree gives the new branch its files, the commit gives it its parent. Both are read before
  // the lease is taken, so an id that fails the lookup ends the command before git runs.
  CO_ASSIGN_OR_RETURN(std::string tree, co_await lookup_keyframe_column(
                                            *pool, "git_tree_sha", payload.keyframe_id,
                                            payload.project_id));
  CO_ASSIGN_OR_RETURN(std::string parent, co_await lookup_keyframe_column(
                                              *pool, "git_commit_sha", payload.keyframe_id,
                                              payload.project_id));
  std::optional<std::any> lease;
  if (auto refused = guard_refusal(guards, lease))
    co_return fail(ErrorKind::Conflict, std::move(*refused));

  // A checkout carries changes of tracked files that do not conflict onto
  // the new branch without a word; refuse them instead. Untracked files are
  // left out: they stay in sight in the new branch's status, and one the
  // keyframe would overwrite makes the checkout itself refuse.
  std::vector<std::string> status_args{"status", "--porcelain", "--untracked-files=no"};
  auto status = co_await time_machine_git(folder, std::move(status_args));
  if (!status) co_return failure(fmt::format("git status: {}", status.error()));
  // Porcelain status prints nothing when there is no change, so any text left means a staged or
  // unstaged change of a tracked file.
  if (!trimmed(*status).empty()) co_return fail(ErrorKind::Conflict, std::string(kRewindDirtyText));

  const std::string branch =
      rewind_branch_name(std::chrono::system_clock::now(), payload.keyframe_id);
  const std::string full_ref = "refs/heads/" + branch;
  const std::string message = "Quillbark keyframe rewind to " + payload.keyframe_id;

  // The keyframe's commit as parent keeps the branch in the project's
  // history, so it can be merged back later.
  std::vector<std::string> commit_args;
  // The `-c` settings must stand before the subcommand and hold for this one run, so the user's
  // config is not written. If only one of name and email is set, the fallback replaces both.
  if (!co_await identity_present(folder))
    commit_args = {"-c", fmt::format("user.name={}", kCheckpointName), "-c",
                   fmt::format("user.email={}", kCheckpointEmail)};
  for (const std::string& a : {std::string("commit-tree"), tree, std::string("-p"), parent,
                               std::string("-m"), message})
    commit_args.push_back(a);
  // commit-tree only writes an object: index, HEAD and files stay as they were. If the next step
  // fails, all that remains is a commit no branch points to.
  auto commit = co_await time_machine_git(folder, std::move(commit_args));
  if (!commit) co_return failure(fmt::format("git commit-tree {}: {}", tree, commit.error()));
  const std::string commit_id = trimmed(*commit);

  // An old value of all zeros tells update-ref that the ref must not exist yet, so a branch of the
  // same name is never moved.
  std::vector<std::string> ref_args{"update-ref", full_ref, commit_id, std::string(kZeroOid)};
  if (auto made = co_await time_machine_git(folder, std::move(ref_args)); !made)
    co_return failure(fmt::format(
        "update-ref {}: {} (T-14-04: refusing to overwrite existing branch — branch names include "
        "timestamp+UUID short-id so this should never collide)",
        full_ref, made.error()));

  // Checkout gets the short name on purpose: given the full "refs/heads/..." form, git would
  // detach HEAD instead of switching to the branch.
  std::vector<std::string> checkout_args{"checkout", branch};
  if (auto out = co_await time_machine_git(folder, std::move(checkout_args)); !out)
    co_return failure(fmt::format("git checkout {}: {} (branch ref was created successfully — "
                                  "recover with `git checkout {}`)",
                                  branch, out.error(), branch));

  // Reached only after a successful checkout and still under `serial`, so it works on the folder
  // as the new branch left it.
  co_await resume_live_inner(state, folder);
  QB_INFO(kRewindTarget, "time_machine_rewind_to: new branch created and checked out",
          {"keyframe_id", payload.keyframe_id}, {"project_id", payload.project_id},
          {"branch", branch});
  RewindResult result{.branch_name = branch, .milestone = std::nullopt};
  result.milestone = co_await project_board_label(*pool, payload.project_id);
  co_return result;
}

// The stash is the first step here that touches the user's files; a return before it leaves them
// as they were.
rt::Task<Result<RestoreInPlaceResult>> time_machine_restore_in_place(Registry db,
                                                                     KeyframePayload payload,
                                                                     RestoreGuards guards) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  const fs::path folder(payload.project_path);
  CO_ASSIGN_OR_RETURN(std::string tree, co_await lookup_keyframe_column(
                                            *pool, "git_tree_sha", payload.keyframe_id,
                                            payload.project_id));
  std::optional<std::any> lease;
  if (auto refused = guard_refusal(guards, lease))
    co_return fail(ErrorKind::Conflict, std::move(*refused));

  std::vector<std::string> inside_args{"rev-parse", "--is-inside-work-tree"};
  auto inside = co_await time_machine_git(folder, std::move(inside_args));
  if (!inside)
    co_return failure(
        fmt::format("preflight: not a git repository or git unavailable: {}", inside.error()));
  // Inside a .git directory or a bare repository the command succeeds but prints "false", so the
  // text has to be checked as well as the result.
  if (trimmed(*inside) != "true")
    co_return failure(
        "preflight: restore-in-place must run inside a git working tree (aborted before any "
        "change)");
  // Git keeps these entries while the operation is unfinished. Asking git for each path, rather
  // than joining ".git" by hand, also works in a linked worktree, where .git is a file.
  for (const char* marker :
       {"MERGE_HEAD", "rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
    std::vector<std::string> path_args{"rev-parse", "--git-path", marker};
    auto where = co_await time_machine_git(folder, std::move(path_args));
    if (!where)
      co_return failure(fmt::format("preflight: resolve git-path {}: {}", marker, where.error()));
    // The answer may be relative to the folder or absolute; `/` with an absolute right side yields
    // that path alone, so both forms work.
    const fs::path at = folder / trimmed(*where);
    std::error_code ec;
    // Some markers are files and some are directories, so only existence counts. The error_code
    // form keeps a filesystem error from throwing.
    if (fs::exists(fs::symlink_status(at, ec)))
      co_return failure(fmt::format(
          "preflight: a merge/rebase/cherry-pick is in progress ({} present) - resolve or abort "
          "it before restore-in-place (aborted before any change)",
          marker));
  }
  // Asked before the stash: a tree the repository does not have would otherwise show up only after
  // the user's work had been moved away.
  std::vector<std::string> kind_args{"cat-file", "-t", tree};
  auto kind = co_await time_machine_git(folder, std::move(kind_args));
  if (!kind)
    co_return failure(fmt::format(
        "preflight: keyframe tree {} does not resolve in this repo: {} (aborted before any change)",
        tree, kind.error()));
  if (trimmed(*kind) != "tree")
    co_return failure(fmt::format(
        "preflight: keyframe object {} is a {} not a tree (aborted before any change)", tree,
        trimmed(*kind)));
  // Untracked files count here, unlike in the rewind, because the stash below takes them too (-u).
  // Ignored files are in neither.
  std::vector<std::string> status_args{"status", "--porcelain", "--untracked-files=normal"};
  auto status = co_await time_machine_git(folder, std::move(status_args));
  if (!status)
    co_return failure(fmt::format("preflight: git status failed before stash: {}", status.error()));

  RestoreInPlaceResult result{.restored_tree_sha = tree};
  // On a clean tree git stash push makes no entry, and stash@{0} would then name an older,
  // unrelated one, so the step is skipped and `stash_ref` stays empty.
  if (!trimmed(*status).empty()) {
    std::vector<std::string> stash_args{"stash", "push", "-u", "-m",
                                        std::string(kRestoreInPlaceStashMessage)};
    if (auto stashed = co_await time_machine_git(folder, std::move(stash_args)); !stashed)
      co_return failure(fmt::format(
          "preflight: git stash push -u failed - ABORTING restore before touching the working "
          "tree so no uncommitted work is lost (T-127-15): {}",
          stashed.error()));
    result.stashed = true;
    result.stash_ref = "stash@{0}";
  }
  // Only the working tree is written, so the index keeps its content and the differences appear as
  // unstaged changes. Tracked files that the keyframe's tree lacks are removed, as git restore
  // does by default.
  std::vector<std::string> restore_args{"restore", "--source", tree, "--worktree", "--", "."};
  if (auto restored = co_await time_machine_git(folder, std::move(restore_args)); !restored)
    co_return failure(fmt::format(
        "git restore --source={} --worktree: {} (your uncommitted work is safe in the stash{}; "
        "recover it with `git stash pop`)",
        tree, restored.error(),
        result.stashed ? "" : " — but nothing was stashed because the tree was clean"));
  QB_INFO(kRestoreTarget, "time_machine_restore_in_place: working tree reset to keyframe tree",
          {"keyframe_id", payload.keyframe_id}, {"project_id", payload.project_id},
          {"tree_sha", tree}, {"stashed", result.stashed});
  result.milestone = co_await project_board_label(*pool, payload.project_id);
  co_return result;
}

}  // namespace qb::time_machine
