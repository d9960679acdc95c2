#pragma once
// The project's milestones and their dependency links as the board orders
// them, and the milestone that can start next. Readers only.

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::course {

struct Milestone {
  std::string id;
  std::string title;
  std::string stable_key;
  std::string status;
};

// milestone_id depends on depends_on_id.
struct MilestoneDependency {
  std::string milestone_id;
  std::string depends_on_id;
};

// Board order: sort_order, then created_at.
Result<std::vector<Milestone>> load_milestones(db::Connection& connection,
                                               std::string_view project_id);
Result<std::vector<MilestoneDependency>> load_milestone_dependencies(db::Connection& connection,
                                                                     std::string_view project_id);

// The first pending milestone, in board order, whose every dependency on a
// listed milestone is done or archived (a link to an unlisted id blocks
// nothing); null when there is none.
const Milestone* next_startable_milestone(const std::vector<Milestone>& milestones,
                                          const std::vector<MilestoneDependency>& dependencies);

// "done" or "archived".
bool milestone_settled(std::string_view status);

}  // namespace qb::course
