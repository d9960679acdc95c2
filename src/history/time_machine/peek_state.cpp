/*
 * Holds the one open peek in a mutex-guarded slot and tears peek folders down, both on resume and
 * as leftovers at start-up. On resume the record leaves the slot first, then its server handle is
 * dropped and the process group waited for, and only then does the folder go. Removal detaches the
 * links inside the folder, asks git to remove the worktree, and falls back to a file-system
 * delete. Every removal path goes through detach_peek_links first, which refuses a folder outside
 * the peek root.
 */
#include "history/time_machine/peek_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "history/time_machine/keyframes.h"
#include "history/worktree/worktree_mgr.h"
#include "log/log.h"
#include "util/process/job.h"
#include "util/rt/sleep.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::state";
// The handle's stop sends TERM, then KILL after its grace period.
constexpr auto kPeekServerStopLimit = std::chrono::seconds(10);

// lstat looks at the entry itself, so a dangling symlink still counts as present. Any lstat error
// reads as absent.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void TimeMachineState::install(PeekSession session) {
  // Declared outside the inner block so that it outlives the lock_guard. Destroying the old record
  // can drop the last server handle, and that work must not run while take or has_peek wait for
  // the mutex.
  std::optional<PeekSession> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(slot_, std::move(session));
  }
}

std::optional<PeekSession> TimeMachineState::take() {
  std::lock_guard lock(mutex_);
  // The slot is set to nullopt explicitly because a moved-from optional still has a value, and
  // has_peek would go on answering true.
  return std::exchange(slot_, std::nullopt);
}

bool TimeMachineState::has_peek() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value();
}

Result<fs::path> peek_worktree_root() {
  ASSIGN_OR_RETURN(fs::path root, time_machine_data_root());
  return root / "peek-worktrees";
}

rt::Task<Result<void>> detach_peek_links(fs::path folder) {
  CO_ASSIGN_OR_RETURN(fs::path root, peek_worktree_root());
  // Comes before the first unlink, because detaching already changes the folder. A path that fails
  // the check is left untouched.
  CO_TRY(worktree::check_inside_worktree_root(folder, root));
  auto detached = co_await worktree::detach_links_inside(folder);
  if (!detached)
    co_return fail(ErrorKind::Io, fmt::format("peek teardown aborted before any delete: {}",
                                              detached.error().message()));
  co_return Result<void>{};
}

rt::Task<std::expected<std::string, std::string>> run_peek_git(fs::path folder,
                                                               std::vector<std::string> args) {
  co_return co_await time_machine_git(std::move(folder), std::move(args));
}

rt::Task<Result<void>> remove_peek_worktree(fs::path project_folder, fs::path peek_folder) {
  CO_TRY(co_await detach_peek_links(peek_folder));
  // Without --force git refuses to remove a worktree that has modified or untracked files.
  std::vector<std::string> args{"worktree", "remove", "--force", peek_folder.string()};
  auto removed = co_await run_peek_git(project_folder, std::move(args));
  if (!removed) co_return fail(ErrorKind::Io, removed.error());
  co_return Result<void>{};
}

rt::Task<Result<void>> remove_peek_dir_fs(fs::path folder) {
  CO_TRY(co_await detach_peek_links(folder));
  // The delete gets the peek root as its own bound, in addition to the check made while detaching.
  CO_ASSIGN_OR_RETURN(fs::path root, peek_worktree_root());
  auto removed = co_await worktree::guarded_recursive_delete_under(folder, root);
  if (!removed)
    co_return fail(ErrorKind::Io, fmt::format("remove_dir_all {}: {}", folder.string(),
                                              removed.error().message()));
  co_return Result<void>{};
}

rt::Task<void> resume_live_inner(std::shared_ptr<TimeMachineState> state, fs::path project_folder) {
  // The slot is emptied before the first suspension, so a second call finds nothing and returns.
  // The record is not put back when a later step fails; a folder that stays behind is left for
  // cleanup_stale_peek_worktrees.
  std::optional<PeekSession> session = state->take();
  if (!session) co_return;
  QB_INFO(kTarget, "time_machine_resume_live: tearing down peek session",
          {"keyframe_id", session->keyframe_id}, {"project_id", session->project_id},
          {"peek_path", session->peek_path.string()});
  // The server's group ends before its folder goes.
  session->dev_server.reset();
  // Dropping the handle does not prove that the processes have ended, so the group is polled every
  // 20 ms for up to 10 s, about 500 checks at most. The steady clock keeps a change of the wall
  // clock from altering that limit.
  if (session->dev_server_group > 0) {
    const auto until = std::chrono::steady_clock::now() + kPeekServerStopLimit;
    while (process::count_group_processes(session->dev_server_group) > 0 &&
           std::chrono::steady_clock::now() < until)
      co_await rt::sleep_for(std::chrono::milliseconds(20));
    // The loop ends either on an empty group or on the deadline, so the count is taken again to
    // tell them apart. A surviving server is only logged and the teardown continues.
    if (process::count_group_processes(session->dev_server_group) > 0)
      QB_WARN(kTarget, "time_machine_resume_live: the peek dev server outlived its stop",
              {"pgid", session->dev_server_group});
  }
  auto removed = co_await remove_peek_worktree(project_folder, session->peek_path);
  if (removed) co_return;
  QB_WARN(kTarget, "time_machine_resume_live: git worktree remove failed (best-effort)",
          {"peek_path", session->peek_path.string()}, {"error", removed.error().message()});
  // git can report a failure although the folder is already gone; then there is nothing for the
  // fallback to do.
  if (!exists_no_follow(session->peek_path)) co_return;
  auto gone = co_await remove_peek_dir_fs(session->peek_path);
  if (!gone)
    QB_WARN(kTarget, "time_machine_resume_live: FS remove fallback also failed (continuing)",
            {"peek_path", session->peek_path.string()}, {"error", gone.error().message()});
}

rt::Task<Result<void>> time_machine_resume_live(std::shared_ptr<TimeMachineState> state,
                                                ResumePayload payload) {
  // The guard lives until the coroutine returns, so it covers each suspension of the teardown.
  // resume_live_inner does not take this lock, which lets a caller that already holds it run the
  // teardown as one step of a longer operation.
  auto serial = co_await state->operations.lock();
  co_await resume_live_inner(state, fs::path(payload.project_path));
  co_return Result<void>{};
}

// Has no access to the state or its lock and cannot tell an open peek from a leftover, so it must
// finish before a peek is opened.
rt::Task<void> cleanup_stale_peek_worktrees(std::vector<fs::path> project_roots) {
  auto root = peek_worktree_root();
  if (!root) {
    QB_WARN(kTarget,
            fmt::format("cleanup_stale_peek_worktrees: peek_worktree_root: {}", root.error().message()));
    co_return;
  }
  std::error_code ec;
  // An error from exists also gives false, so an unreadable root ends the cleanup here without a
  // log line.
  if (!fs::exists(*root, ec)) co_return;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    QB_WARN(kTarget, fmt::format("cleanup_stale_peek_worktrees: read_dir {}: {}", root->string(),
                                 ec.message()));
    co_return;
  }
  // The paths are gathered before anything is deleted, because it is unspecified whether a
  // directory iterator sees entries removed while it runs.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error midway ends the listing, but the folders found so far are still cleaned up.
    if (ec) break;
    std::error_code kind_ec;
    // is_directory follows symlinks, so the second test is what keeps out a link that points at a
    // directory. Plain files are passed over too.
    if (fs::is_directory(it->path(), kind_ec) && !fs::is_symlink(it->symlink_status(kind_ec)))
      folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    const std::string text = folder.string();
    // Needed here because the loop below calls time_machine_git directly instead of going through
    // remove_peek_worktree, which would detach the links itself.
    if (auto detached = co_await detach_peek_links(folder); !detached) {
      QB_WARN(kTarget, fmt::format("cleanup_stale_peek_worktrees: left {} in place, a link inside "
                                   "it could not be detached: {}",
                                   text, detached.error().message()));
      continue;
    }
    bool removed = false;
    // The owning repository is not known, so each is tried in turn, and a refusal just moves on to
    // the next. With three roots of which the second owns the folder, the first call fails, the
    // second removes it and the third is never made.
    for (const fs::path& repo : project_roots) {
      std::vector<std::string> args{"worktree", "remove", "--force", text};
      if (co_await time_machine_git(repo, std::move(args))) {
        QB_INFO(kTarget, fmt::format("cleanup_stale_peek_worktrees: removed stale peek worktree at "
                                     "{} (parent repo {})",
                                     text, repo.string()));
        removed = true;
        break;
      }
    }
    if (removed) continue;
    // Also reached when project_roots is empty. The result stays in scope in the else branch,
    // which reads its error.
    if (auto gone = co_await remove_peek_dir_fs(folder); gone)
      QB_INFO(kTarget, fmt::format("cleanup_stale_peek_worktrees: FS-removed stale peek worktree "
                                   "at {} (no matching parent repo found)",
                                   text));
    else
      QB_WARN(kTarget, fmt::format("cleanup_stale_peek_worktrees: FS remove fallback failed for "
                                   "{}: {}",
                                   text, gone.error().message()));
  }
}

}  // namespace qb::time_machine
