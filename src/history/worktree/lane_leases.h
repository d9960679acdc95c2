#pragma once
// The lane of a card: its own worktree on its own lane branch (isolated), or,
// when none can be had, the main checkout (serial). A card always gets a
// lane: quota, git and database failures degrade it to serial work.
//
//   auto lane = co_await lane_reacquire(pool, lanes, mgr, {.project_id = p, .project_path = dir,
//                                        .seat_key = "coder", .card_id = "C-12",
//                                        .base_ref = "main", .main_branch = "main"});
//   if (lane.isolated) ... lane.path is the worktree
//   co_await release_lane(pool, lanes, mgr, p, "C-12", dir);

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "history/worktree/worktree_mgr.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::worktree {

struct WorktreeLaneView {
  std::string lane_key{};
  std::string project_id{};
  std::string card_id{};
  std::string seat_key{};
  std::string branch{};
  std::string path{};
  std::optional<std::string> worktree_id{};
  bool isolated = false;
  friend bool operator==(const WorktreeLaneView&, const WorktreeLaneView&) = default;
};
QB_JSON_RECORD(WorktreeLaneView, field("laneKey", &WorktreeLaneView::lane_key),
               field("projectId", &WorktreeLaneView::project_id),
               field("cardId", &WorktreeLaneView::card_id),
               field("seatKey", &WorktreeLaneView::seat_key),
               field("branch", &WorktreeLaneView::branch), field("path", &WorktreeLaneView::path),
               field("worktreeId", &WorktreeLaneView::worktree_id),
               field("isolated", &WorktreeLaneView::isolated))

// The live leases of every project by lane key; not persisted. Copies out;
// the lock is held for one step.
class ParallelLaneRegistry {
 public:
  std::optional<WorktreeLaneView> get(const std::string& lane_key) const;
  void put(WorktreeLaneView lease);
  std::optional<WorktreeLaneView> take(const std::string& lane_key);
  // The project's leases sorted by lane key (byte order).
  std::vector<WorktreeLaneView> project_leases(const std::string& project_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WorktreeLaneView> leases_;
};

// Lets the root owner of views find a card's lane in this registry.
void install_registry_lane_lookup(std::shared_ptr<const ParallelLaneRegistry> registry);

struct LaneRequest {
  std::string project_id{};
  std::filesystem::path project_path{};
  std::string seat_key{};
  std::string card_id{};
  std::string base_ref{};     // empty: HEAD
  std::string main_branch{};  // the serial lease's branch
};

// The card's registered lane when it still stands, else a fresh one; never
// fails (a failure is logged and gives a serial lease).
rt::Task<WorktreeLaneView> lane_reacquire(db::PoolHandle pool,
                                          std::shared_ptr<ParallelLaneRegistry> lanes,
                                          std::shared_ptr<WorktreeMgr> mgr, LaneRequest request);

// Removes the card's lease and tears down its worktree (none for a serial or
// missing lease). The lane branch stays.
rt::Task<Result<void>> release_lane(db::PoolHandle pool, std::shared_ptr<ParallelLaneRegistry> lanes,
                                    std::shared_ptr<WorktreeMgr> mgr, std::string project_id,
                                    std::string card_id, std::filesystem::path repo);

std::vector<WorktreeLaneView> project_lane_leases(const ParallelLaneRegistry& lanes,
                                                  const std::string& project_id);

}  // namespace qb::worktree
