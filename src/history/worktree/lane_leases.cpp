/*
 * Gives a card its lane and takes it back. lane_reacquire first looks in the ParallelLaneRegistry,
 * then tries acquire_isolated, which checks the quota, adds a git worktree and records it in the
 * database and the WorktreeMgr; when that reports a failure, the main checkout is handed out
 * instead. Either way the lease goes into the registry, where release_lane later takes it out to
 * tear the worktree down. The registry's mutex is held for single steps and not across an await.
 */
#include "history/worktree/lane_leases.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "history/root_owner/root_owner.h"
#include "history/worktree/lane_names.h"
#include "log/log.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::lease";

// Handed to run_blocking because a file system call may stall. A failed job or a file system error
// counts as not there, which makes lane_reacquire fetch a new lane.
rt::Task<bool> path_exists(std::string path) {
  auto job = [path] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
  };
  auto exists = co_await rt::run_blocking(std::move(job));
  co_return exists && *exists;
}

// The isolated lane, or the text of the first step that failed.
rt::Task<Result<WorktreeLaneView>> acquire_isolated(db::PoolHandle pool,
                                                    std::shared_ptr<WorktreeMgr> mgr,
                                                    LaneRequest request, std::string key,
                                                    std::string branch) {
  // Adds of one project share one lock, so the quota holds between lanes and
  // the worktree command.
  auto lock = mgr->add_lock(request.project_id);
  // Held until this coroutine returns, so counting, adding and inserting form one step. With a
  // quota of 4 and 3 rows, two adds at once would otherwise both read 3 and both go ahead.
  auto guard = co_await lock->lock();
  CO_ASSIGN_OR_RETURN(std::int64_t quota, co_await read_worktree_quota(pool));
  CO_ASSIGN_OR_RETURN(std::int64_t count, co_await count_project_worktrees(pool, request.project_id));
  if (count >= quota)
    co_return fail(ErrorKind::Conflict, quota_exhausted_text(request.project_id, quota, count));
  const std::string id = new_uuid_v4();
  CO_ASSIGN_OR_RETURN(fs::path path, lane_worktree_path(request.project_id, id));
  CO_TRY(co_await make_worktree_folders(path));
  const std::string base = request.base_ref.empty() ? std::string("HEAD") : request.base_ref;
  std::vector<std::string> probe{"rev-parse", "--verify", "--quiet", "refs/heads/" + branch};
  auto existing = co_await worktree_git(request.project_path, std::move(probe));
  // An error from the probe is taken to mean that the branch does not exist. Lane branches outlive
  // their worktrees, so a returning card can find its old one: it is then checked out with its
  // commits, since -b would refuse an existing name, and base_ref plays no part.
  if (!existing) {
    std::vector<std::string> args{"worktree", "add", "-b", branch, path.string(), base};
    auto added = co_await worktree_git(request.project_path, std::move(args));
    if (!added)
      co_return fail(ErrorKind::Io, fmt::format("git worktree add -b {}: {}", branch,
                                                added.error().message()));
  } else {
    std::vector<std::string> args{"worktree", "add", path.string(), branch};
    auto added = co_await worktree_git(request.project_path, std::move(args));
    if (!added)
      co_return fail(ErrorKind::Io, fmt::format("git worktree add {} (existing lane branch): {}",
                                                branch, added.error().message()));
  }
  co_await link_node_modules(request.project_path, path);
  auto insert = [id, project = request.project_id, branch,
                 p = path.string()](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO worktree (id, project_id, kind, branch_or_sha, path) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(s.bind(1, id));
    TRY(s.bind(2, project));
    TRY(s.bind(3, "parallel"));
    TRY(s.bind(4, branch));
    TRY(s.bind(5, p));
    return s.run();
  };
  auto inserted = co_await pool.run(std::move(insert));
  if (!inserted)
    co_return fail(ErrorKind::Io,
                   fmt::format("INSERT worktree (parallel): {}", inserted.error().message()));
  // Comes after the row is stored, so the manager does not learn of a worktree whose insert
  // failed.
  mgr->insert({id, request.project_id, WorktreeKind::Parallel, branch, path.string(), std::nullopt});
  co_return WorktreeLaneView{key,    request.project_id, request.card_id, request.seat_key,
                             branch, path.string(),      id,              true};
}

}  // namespace

std::optional<WorktreeLaneView> ParallelLaneRegistry::get(const std::string& lane_key) const {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lane_key);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

void ParallelLaneRegistry::put(WorktreeLaneView lease) {
  std::lock_guard lock(mutex_);
  // The key is copied out first because the lease that holds it is moved in the next call. A lease
  // already under that key is replaced.
  std::string key = lease.lane_key;
  leases_.insert_or_assign(std::move(key), std::move(lease));
}

// Finding and erasing happen under one lock, so of two callers at once just one gets the lease,
// and release_lane does not start the same teardown twice.
std::optional<WorktreeLaneView> ParallelLaneRegistry::take(const std::string& lane_key) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lane_key);
  if (it == leases_.end()) return std::nullopt;
  WorktreeLaneView out = std::move(it->second);
  leases_.erase(it);
  return out;
}

std::vector<WorktreeLaneView> ParallelLaneRegistry::project_leases(
    const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  std::vector<WorktreeLaneView> out;
  for (const auto& [key, lease] : leases_)  // the map keeps byte order of the keys
    if (lease.project_id == project_id) out.push_back(lease);
  return out;
}

void install_registry_lane_lookup(std::shared_ptr<const ParallelLaneRegistry> registry) {
  if (!registry) {
    install_lane_lease_lookup(nullptr);
    return;
  }
  // The lookup holds a weak pointer, so installing it does not keep the registry alive; once the
  // registry is gone, lookups answer nullopt as for an unknown key.
  install_lane_lease_lookup(
      [weak = std::weak_ptr<const ParallelLaneRegistry>(registry)](
          std::string_view key) -> std::optional<LaneLeaseView> {
        auto held = weak.lock();
        if (!held) return std::nullopt;
        auto lease = held->get(std::string(key));
        if (!lease) return std::nullopt;
        return LaneLeaseView{lease->isolated, lease->path, lease->seat_key};
      });
}

rt::Task<WorktreeLaneView> lane_reacquire(db::PoolHandle pool,
                                          std::shared_ptr<ParallelLaneRegistry> lanes,
                                          std::shared_ptr<WorktreeMgr> mgr, LaneRequest request) {
  const std::string key = lane_key(request.project_id, request.card_id);
  const std::string branch = lane_branch_name(request.seat_key, request.card_id);
  if (auto lease = lanes->get(key)) {
    // A serial lease is reused without a look at the disk, so a card that fell back stays on the
    // main checkout until its lease is released. An isolated one must still have its folder.
    bool reuse = !lease->isolated;
    if (!reuse) reuse = co_await path_exists(lease->path);
    if (reuse) {
      const std::string line =
          fmt::format("lane re-acquire: reusing registered lane (branch '{}', isolated {})",
                      lease->branch, lease->isolated);
      QB_DEBUG(kTarget, line, {"project_id", request.project_id}, {"card_id", request.card_id},
               {"seat_key", request.seat_key});
      co_return *lease;
    }
    // Dropped before the awaits below, so that no other caller finds the vanished folder while the
    // new lane is made.
    lanes->take(key);
    QB_DEBUG(kTarget, "lane re-acquire: stale isolated entry dropped (worktree path gone); acquiring fresh",
             {"project_id", request.project_id}, {"card_id", request.card_id});
  }
  auto isolated = co_await acquire_isolated(pool, mgr, request, key, branch);
  WorktreeLaneView lease;
  if (isolated) {
    lease = std::move(*isolated);
  } else {
    const std::string line = fmt::format(
        "worktree setup failed; falling back to SERIAL execution on the main tree: {}",
        isolated.error().message());
    QB_WARN(kTarget, line, {"project_id", request.project_id}, {"card_id", request.card_id},
            {"seat_key", request.seat_key});
    // The missing worktree_id is what keeps release_lane from starting a teardown on the main
    // checkout; path and branch come straight from the request.
    lease = WorktreeLaneView{key,
                             request.project_id,
                             request.card_id,
                             request.seat_key,
                             request.main_branch,
                             request.project_path.string(),
                             std::nullopt,
                             false};
  }
  // Serial leases are registered too, which is why the next call for this card returns the same
  // lane instead of trying git again.
  lanes->put(lease);
  co_return lease;
}

rt::Task<Result<void>> release_lane(db::PoolHandle pool, std::shared_ptr<ParallelLaneRegistry> lanes,
                                    std::shared_ptr<WorktreeMgr> mgr, std::string project_id,
                                    std::string card_id, fs::path repo) {
  // The lease is taken out before the teardown, so it is gone even when the teardown fails and
  // that error is returned. A second release finds nothing and succeeds.
  auto lease = lanes->take(lane_key(project_id, card_id));
  if (!lease || !lease->worktree_id) co_return Result<void>{};
  co_return co_await teardown_worktree(std::move(pool), std::move(mgr), *lease->worktree_id,
                                       std::move(repo));
}

std::vector<WorktreeLaneView> project_lane_leases(const ParallelLaneRegistry& lanes,
                                                  const std::string& project_id) {
  return lanes.project_leases(project_id);
}

}  // namespace qb::worktree
