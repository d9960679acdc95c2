#pragma once
// The project's milestones and their dependency links as the board orders
// them, and the milestone that can start next. Readers only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::course {

// One row of `milestones`.
struct MilestoneRow {
  std::string id;
  std::string title;
  std::string stable_key;
  std::string status;
  std::string project_id{};
  std::int64_t sort_order = 0;
  std::string created_at{};
  std::optional<std::string> completed_at{};
};
using Milestone = MilestoneRow;
QB_JSON_RECORD(MilestoneRow, field("id", &MilestoneRow::id),
               field("projectId", &MilestoneRow::project_id), field("title", &MilestoneRow::title),
               field("status", &MilestoneRow::status), field("sortOrder", &MilestoneRow::sort_order),
               field("stableKey", &MilestoneRow::stable_key),
               field("createdAt", &MilestoneRow::created_at),
               field("completedAt", &MilestoneRow::completed_at))

// milestone_id depends on depends_on_id.
struct MilestoneDependency {
  std::string milestone_id;
  std::string depends_on_id;
  friend bool operator==(const MilestoneDependency&, const MilestoneDependency&) = default;
};
QB_JSON_RECORD(MilestoneDependency, field("milestoneId", &MilestoneDependency::milestone_id),
               field("dependsOnMilestoneId", &MilestoneDependency::depends_on_id))

// Board order: sort_order, then created_at. The database's own error text.
Result<std::vector<Milestone>> load_milestones(db::Connection& connection,
                                               std::string_view project_id);
// Ordered by milestone_id, then depends_on_milestone_id.
Result<std::vector<MilestoneDependency>> load_milestone_dependencies(db::Connection& connection,
                                                                     std::string_view project_id);

// The same reads with their failures named: "SELECT milestones: {e}",
// "SELECT milestone_dependencies: {e}". They run on a transaction's connection too.
Result<std::vector<Milestone>> select_milestone_rows(db::Connection& connection,
                                                     std::string_view project_id);
Result<std::vector<MilestoneDependency>> select_milestone_dependencies(db::Connection& connection,
                                                                       std::string_view project_id);

// Every edge from `milestone_id` points to a milestone whose first row is done
// or archived, or to one that is not listed.
bool milestone_dependencies_satisfied(std::string_view milestone_id,
                                      const std::vector<MilestoneDependency>& dependencies,
                                      const std::vector<Milestone>& milestones);

// The first pending milestone, in board order, whose dependencies are
// satisfied; null when there is none.
const Milestone* next_startable_milestone(const std::vector<Milestone>& milestones,
                                          const std::vector<MilestoneDependency>& dependencies);

// "done" or "archived".
bool milestone_settled(std::string_view status);

}  // namespace qb::course
