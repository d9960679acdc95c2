#pragma once
// The worktree commands: add, remove and list a project's worktrees, and list
// its live parallel lanes. They decode, call the worktree code and encode.

#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/worktree_mgr.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::commands {

using WorktreeDb = cmd::State<db::PoolRegistry>;
using Worktrees = cmd::State<worktree::WorktreeMgr>;
using Lanes = cmd::State<worktree::ParallelLaneRegistry>;

rt::Task<Result<worktree::WorktreeView>> worktree_add(WorktreeDb db, Worktrees mgr,
                                                      std::string project_id,
                                                      std::string project_path, std::string kind,
                                                      std::string branch_or_sha);
rt::Task<Result<void>> worktree_remove(WorktreeDb db, Worktrees mgr, std::string id,
                                       std::string project_path);
rt::Task<Result<std::vector<worktree::WorktreeView>>> worktree_list(WorktreeDb db,
                                                                    std::string project_id);
Result<std::vector<worktree::WorktreeLaneView>> parallel_lanes_list(Lanes lanes,
                                                                    std::string project_id);

}  // namespace qb::commands
