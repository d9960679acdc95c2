#pragma once
// Once per start: worktrees belong to the run that made them. The reap tears
// down every worktree an earlier run left in the table, except those that
// hold uncommitted work; the sweep then removes folders under the worktree
// root that no row names, with the same exception. Nothing is deleted but
// through the guarded teardown steps; only logs come out.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "history/worktree/worktree_mgr.h"
#include "util/rt/task.h"

namespace qb::worktree {

struct ChangeProbe {
  enum class Kind { Clean, Changes, Unreadable };
  Kind kind = Kind::Clean;
  std::string detail{};  // "<n> entries, first: <lines>", or the git error
};
// git status of the folder, leaving out .quillbark and node_modules.
rt::Task<ChangeProbe> probe_worktree_changes(std::filesystem::path folder);

// Phase 1. `mgr` (may be null) names worktrees this run made; they are left alone.
rt::Task<void> cleanup_stale(db::PoolHandle pool, std::vector<std::filesystem::path> projects,
                             std::shared_ptr<const WorktreeMgr> mgr);

struct SweepCounts {
  std::uint64_t removed_dirs = 0;
  std::uint64_t removed_parents = 0;
};
// Phase 2.
rt::Task<SweepCounts> sweep_orphaned_worktree_dirs(db::PoolHandle pool,
                                                   std::vector<std::filesystem::path> projects,
                                                   std::shared_ptr<const WorktreeMgr> mgr);

// Both phases over the registered projects' folders.
rt::Task<void> run_startup_worktree_reap(db::PoolHandle pool,
                                         std::shared_ptr<const WorktreeMgr> mgr);

}  // namespace qb::worktree
