#pragma once
// Extra git worktrees of a project: where their folders live, the `worktree`
// table that records them, the per-project quota, the in-memory manager of
// the worktrees this run made, the `node_modules` link a fresh worktree gets,
// and the guarded teardown.
//
// Deleting is the dangerous part: a worktree folder may hold links into the
// user's main checkout. Nothing here deletes outside the worktree root, the
// root itself, or through a link: every link inside a folder is unlinked
// first, and the recursive delete never follows one nor leaves the device it
// started on.
//
//   auto view = co_await add_worktree(pool, mgr, {.project_id = id, .project_path = dir,
//                                                 .kind = WorktreeKind::User,
//                                                 .branch_or_sha = "HEAD"});
//   auto gone = co_await teardown_worktree(pool, mgr, view->id, dir);

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/async_mutex.h"
#include "util/rt/keyed_locks.h"
#include "util/rt/task.h"

namespace qb::worktree {

enum class WorktreeKind { Peek, Parallel, User };
QB_JSON_ENUM(WorktreeKind, {WorktreeKind::Peek, "peek"}, {WorktreeKind::Parallel, "parallel"},
             {WorktreeKind::User, "user"})

std::string_view worktree_kind_name(WorktreeKind kind);
// Exact, case-sensitive; else "invalid WorktreeKind: {text}".
Result<WorktreeKind> parse_worktree_kind(std::string_view text);

struct WorktreeView {
  std::string id{};
  std::string project_id{};
  WorktreeKind kind = WorktreeKind::User;
  std::string branch_or_sha{};
  std::string path{};
  std::optional<std::uint16_t> port{};
  friend bool operator==(const WorktreeView&, const WorktreeView&) = default;
};
QB_JSON_RECORD(WorktreeView, field("id", &WorktreeView::id),
               field("projectId", &WorktreeView::project_id), field("kind", &WorktreeView::kind),
               field("branchOrSha", &WorktreeView::branch_or_sha),
               field("path", &WorktreeView::path), field("port", &WorktreeView::port))

// The worktrees this run made, by id. Lookups copy out; the lock is held for
// one step, never across git, file or database work.
class WorktreeMgr {
 public:
  void insert(WorktreeView view);
  std::optional<WorktreeView> take(const std::string& id);
  std::optional<WorktreeView> get(const std::string& id) const;
  std::vector<WorktreeView> all() const;

  // Held across an add's quota check, git run and insert, so two adds of one
  // project cannot both pass the same count.
  std::shared_ptr<rt::AsyncMutex> add_lock(const std::string& project_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WorktreeView> entries_;
  rt::KeyedLocks<std::string> add_locks_;
};

inline constexpr std::string_view kRootUnavailable = "LOCALAPPDATA unavailable";

// The local data folder's "worktrees"; "LOCALAPPDATA unavailable" when the
// data folder cannot be named.
Result<std::filesystem::path> worktrees_root();
// root / project id / worktree id. A project id that is not one plain folder
// name (empty, ".", "..", or holding "/", "\" or ":") is refused.
Result<std::filesystem::path> lane_worktree_path(std::string_view project_id,
                                                 std::string_view worktree_id);
// Makes the root (private to the user) and the project bucket.
rt::Task<Result<void>> make_worktree_folders(std::filesystem::path worktree_path);

// The quota (5 without a preferences row): "read max_worktrees quota: {}".
rt::Task<Result<std::int64_t>> read_worktree_quota(db::PoolHandle pool);
// "count worktrees: {}".
rt::Task<Result<std::int64_t>> count_project_worktrees(db::PoolHandle pool, std::string project_id);
// Oldest first: "SELECT worktree: {}" or "invalid WorktreeKind: {}".
rt::Task<Result<std::vector<WorktreeView>>> list_project_worktrees(db::PoolHandle pool,
                                                                   std::string project_id);
// "Worktree quota exhausted for project {} (max_worktrees_per_project = {}, current = {})".
std::string quota_exhausted_text(std::string_view project_id, std::int64_t quota,
                                 std::int64_t count);

// git in the folder (30 s, C locale). Stdout on success; trimmed stderr on a
// non-zero exit; "git spawn: {}" when it did not run or finish.
rt::Task<Result<std::string>> worktree_git(std::filesystem::path folder,
                                           std::vector<std::string> args);

// Lets a worktree reach the main checkout's installed dependencies: a link
// `node_modules` beside the worktree (in its project bucket) to the project's
// folder. Node looks upward for it, and a link kept out of the worktree never
// shows in its status. Never fails the add: problems are logged.
rt::Task<void> link_node_modules(std::filesystem::path project_path,
                                 std::filesystem::path worktree_path);

// Refuses the root itself and anything not inside it, comparing canonical
// components (the candidate's own last component is not resolved).
Result<void> check_inside_worktree_root(const std::filesystem::path& candidate,
                                        const std::filesystem::path& root);
// Unlinks every link inside the folder (or the folder, when it is a link)
// without following any; answers the paths unlinked.
rt::Task<Result<std::vector<std::filesystem::path>>> detach_links_inside(
    std::filesystem::path folder);
// Deletes a folder inside the worktree root: checked, links detached, then a
// removal that follows no link and stays on the folder's device.
rt::Task<Result<void>> guarded_recursive_delete(std::filesystem::path folder);
// The same removal inside another root (the peek root): the root's guard,
// the links detached, a no-follow removal on the folder's device.
rt::Task<Result<void>> guarded_recursive_delete_under(std::filesystem::path folder,
                                                      std::filesystem::path root);

namespace remove_outcome {
struct Removed {};
struct GitFailed {
  std::string text;
};
struct Refused {
  std::string text;
};
}  // namespace remove_outcome
using GitRemoveOutcome =
    std::variant<remove_outcome::Removed, remove_outcome::GitFailed, remove_outcome::Refused>;

// Guard and detach, then `git worktree remove --force` in the repository.
rt::Task<GitRemoveOutcome> git_remove_worktree(std::filesystem::path repo,
                                               std::filesystem::path worktree_path);

// Frees the worktree: the manager's entry, its folder (when this run made
// it) and always its row.
rt::Task<Result<void>> teardown_worktree(db::PoolHandle pool, std::shared_ptr<WorktreeMgr> mgr,
                                         std::string id, std::filesystem::path repo);

struct AddWorktreeRequest {
  std::string project_id{};
  std::filesystem::path project_path{};
  WorktreeKind kind = WorktreeKind::User;
  std::string branch_or_sha{};
};
// A detached worktree at branch_or_sha within the quota; adds of one project
// run one at a time.
rt::Task<Result<WorktreeView>> add_worktree(db::PoolHandle pool, std::shared_ptr<WorktreeMgr> mgr,
                                            AddWorktreeRequest request);

}  // namespace qb::worktree
