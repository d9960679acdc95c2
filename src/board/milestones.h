#pragma once
// The milestones store: creating, deleting and archiving rows of `milestones`,
// the default milestone every project gets from its board, the start-up sweep
// that backfills it, and the dependency edges between milestones with their
// self, project and cycle checks.
//
// Nothing here takes the board lock or changes the board text; each statement
// runs by itself on the pool. Dependency additions and removals of one project
// run one at a time, so two opposite edges can never both pass the cycle test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/milestone_reads.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

enum class MilestoneStatus : std::uint8_t { Pending = 0, Active = 1, Done = 2, Archived = 3 };
std::string_view milestone_status_text(MilestoneStatus status);

inline constexpr std::string_view kDefaultStableKey = "default";

// Errors: "acquire connection for SELECT milestones: {e}", "SELECT milestones: {e}".
rt::Task<Result<std::vector<Milestone>>> load_milestones(db::PoolHandle pool,
                                                         std::string project_id);
// Error: "SELECT milestone_dependencies: {e}".
rt::Task<Result<std::vector<MilestoneDependency>>> load_milestone_dependencies(
    db::PoolHandle pool, std::string project_id);

// Inserts unless the project already has the stable key, and gives the stored
// row either way. Without a sort order the new row goes after all others.
// Errors: "INSERT milestone: {e}", the texts of load_milestones, "milestone
// vanished after insert".
rt::Task<Result<Milestone>> insert_backlog_milestone(db::PoolHandle pool, std::string project_id,
                                                     std::string title, MilestoneStatus status,
                                                     std::string stable_key,
                                                     std::optional<std::int64_t> sort_order = {});

// Unknown ids, or ids of another project, change nothing and succeed.
rt::Task<Result<void>> delete_milestone(db::PoolHandle pool, std::string project_id,
                                        std::string milestone_id);
rt::Task<Result<void>> archive_milestone(db::PoolHandle pool, std::string project_id,
                                         std::string milestone_id);

// The row whose stable key is "default", made from the board and the project
// name when missing. Error: "SELECT project for milestone backfill: {e}" for
// a missing or unreadable project, and the texts of the insert.
rt::Task<Result<Milestone>> ensure_default_milestone(db::PoolHandle pool, std::string project_id);

// Ensures the default milestone of every project with a non-empty board, one
// after another; logs the count. Started once per start, in the background.
rt::Task<void> milestone_backfill_sweep(db::PoolHandle pool);

// What the default milestone takes from the board text: the first named
// milestone (only for a project without rows) and the status its phases'
// states give. Exposed for the tests of its table.
struct DefaultMilestoneShape {
  std::optional<std::string> board_title;
  std::string status;
};
DefaultMilestoneShape default_milestone_shape(std::string_view board_text);

// milestone_id comes to depend on depends_on_id. Errors: "a milestone cannot
// depend on itself", "dependency rejected: both milestones must belong to
// this project", "dependency rejected: would create a cycle", "INSERT
// milestone_dependency: {e}", "UPDATE milestone status: {e}" and the reads'.
// An active milestone whose new dependency is unmet goes back to pending.
rt::Task<Result<void>> add_dependency_in_pool(db::PoolHandle pool, std::string project_id,
                                              std::string milestone_id, std::string depends_on_id);
// Error: "DELETE milestone_dependency: {e}".
rt::Task<Result<void>> remove_milestone_dependency(db::PoolHandle pool, std::string project_id,
                                                   std::string milestone_id,
                                                   std::string depends_on_id);

// The row of the first pending milestone whose dependencies are met, or none.
rt::Task<Result<std::optional<Milestone>>> milestone_next_startable(db::PoolHandle pool,
                                                                    std::string project_id);

}  // namespace qb::course
