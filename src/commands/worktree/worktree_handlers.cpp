/*
 * Connects the worktree commands to the worktree code. Add, remove and list are coroutines that
 * first get a pool handle through pool_of and end early with its error if there is none. They then
 * move their arguments into the awaited call. parallel_lanes_list is an ordinary function that
 * reads the lane registry and needs no pool.
 */
#include "commands/worktree/worktree_handlers.h"

#include <utility>

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

namespace {

// Returns a copy of the handle, which the callers are free to move on. The pool error is converted
// by app_pool_error so that it fits this Result.
Result<db::PoolHandle> pool_of(const WorktreeDb& db) {
  auto pool = db::app_pool(*db);
  if (!pool) return std::unexpected(db::app_pool_error(pool.error()));
  return *pool;
}

}  // namespace

rt::Task<Result<worktree::WorktreeView>> worktree_add(WorktreeDb db, Worktrees mgr,
                                                      std::string project_id,
                                                      std::string project_path, std::string kind,
                                                      std::string branch_or_sha) {
  // Parsing comes first, so a bad kind is reported before the pool is asked for. The CO_ macros
  // are needed because a coroutine must leave with co_return.
  CO_ASSIGN_OR_RETURN(worktree::WorktreeKind parsed, worktree::parse_worktree_kind(kind));
  CO_ASSIGN_OR_RETURN(db::PoolHandle pool, pool_of(db));
  worktree::AddWorktreeRequest request{.project_id = std::move(project_id),
                                       .project_path = std::move(project_path),
                                       .kind = parsed,
                                       .branch_or_sha = std::move(branch_or_sha)};
  co_return co_await worktree::add_worktree(std::move(pool), mgr.shared(), std::move(request));
}

rt::Task<Result<void>> worktree_remove(WorktreeDb db, Worktrees mgr, std::string id,
                                       std::string project_path) {
  // Without a pool the command ends here, before teardown_worktree is called.
  CO_ASSIGN_OR_RETURN(db::PoolHandle pool, pool_of(db));
  std::filesystem::path repo(std::move(project_path));
  co_return co_await worktree::teardown_worktree(std::move(pool), mgr.shared(), std::move(id),
                                                 std::move(repo));
}

rt::Task<Result<std::vector<worktree::WorktreeView>>> worktree_list(WorktreeDb db,
                                                                    std::string project_id) {
  CO_ASSIGN_OR_RETURN(db::PoolHandle pool, pool_of(db));
  co_return co_await worktree::list_project_worktrees(std::move(pool), std::move(project_id));
}

Result<std::vector<worktree::WorktreeLaneView>> parallel_lanes_list(Lanes lanes,
                                                                    std::string project_id) {
  // Runs directly in the call, without a suspension, and passes the registry by dereferencing the
  // state handle.
  return worktree::project_lane_leases(*lanes, project_id);
}

}  // namespace qb::commands
