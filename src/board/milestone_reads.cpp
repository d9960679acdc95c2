#include "board/milestone_reads.h"

#include <algorithm>
#include <map>

namespace qb::course {

Result<std::vector<Milestone>> load_milestones(db::Connection& c, std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT id, title, stable_key, status FROM milestones "
                             "WHERE project_id = ?1 "
                             "ORDER BY sort_order ASC, created_at ASC"));
  TRY(s.bind(1, project_id));
  std::vector<Milestone> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)});
  }
  return out;
}

Result<std::vector<MilestoneDependency>> load_milestone_dependencies(db::Connection& c,
                                                                     std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT d.milestone_id, d.depends_on_milestone_id "
                             "FROM milestone_dependencies d "
                             "JOIN milestones m ON m.id = d.milestone_id WHERE m.project_id = ?1 "
                             "ORDER BY d.created_at ASC"));
  TRY(s.bind(1, project_id));
  std::vector<MilestoneDependency> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back({s.column_text(0), s.column_text(1)});
  }
  return out;
}

bool milestone_settled(std::string_view status) {
  return status == "done" || status == "archived";
}

const Milestone* next_startable_milestone(const std::vector<Milestone>& milestones,
                                          const std::vector<MilestoneDependency>& dependencies) {
  std::map<std::string_view, std::string_view> status_of;
  for (const auto& m : milestones) status_of.emplace(m.id, m.status);
  for (const auto& m : milestones) {
    if (m.status != "pending") continue;
    const bool blocked = std::ranges::any_of(dependencies, [&](const MilestoneDependency& d) {
      if (d.milestone_id != m.id) return false;
      auto it = status_of.find(d.depends_on_id);
      return it != status_of.end() && !milestone_settled(it->second);
    });
    if (!blocked) return &m;
  }
  return nullptr;
}

}  // namespace qb::course
