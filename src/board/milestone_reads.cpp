/*
 * Reads a project's milestones and their dependency links, and works out from those two lists
 * which milestone may start next. The load functions run the queries, and the select functions
 * wrap them to put the failed read's name in front of the error. The readiness functions touch no
 * database, so the caller must load both lists for the same project first. They walk the
 * milestones in the order given, so the sort in the query decides which of several candidates
 * wins.
 */
#include "board/milestone_reads.h"

#include <algorithm>

namespace qb::course {

Result<std::vector<Milestone>> load_milestones(db::Connection& c, std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT id, project_id, title, status, sort_order, stable_key, "
                             "created_at, completed_at FROM milestones WHERE project_id = ?1 "
                             "ORDER BY sort_order ASC, created_at ASC"));
  TRY(s.bind(1, project_id));
  std::vector<Milestone> out;
  // An error from step() returns at once, so a caller gets the full list or an error, not a
  // shortened list.
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    Milestone m;
    m.id = s.column_text(0);
    m.project_id = s.column_text(1);
    m.title = s.column_text(2);
    m.status = s.column_text(3);
    m.sort_order = s.column_int64(4);
    m.stable_key = s.column_text(5);
    m.created_at = s.column_text(6);
    // A NULL leaves the optional unset, which keeps "no completion time" apart from an empty text.
    if (!s.column_is_null(7)) m.completed_at = s.column_text(7);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MilestoneDependency>> load_milestone_dependencies(db::Connection& c,
                                                                     std::string_view project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT d.milestone_id, d.depends_on_milestone_id "
                             "FROM milestone_dependencies d "
                             "JOIN milestones m ON m.id = d.milestone_id WHERE m.project_id = ?1 "
                             "ORDER BY d.milestone_id, d.depends_on_milestone_id"));
  TRY(s.bind(1, project_id));
  std::vector<MilestoneDependency> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out.push_back({s.column_text(0), s.column_text(1)});
  }
  return out;
}

Result<std::vector<Milestone>> select_milestone_rows(db::Connection& c,
                                                     std::string_view project_id) {
  auto rows = load_milestones(c, project_id);
  if (!rows) return std::unexpected(prefixed("SELECT milestones: ", rows.error()));
  return rows;
}

Result<std::vector<MilestoneDependency>> select_milestone_dependencies(
    db::Connection& c, std::string_view project_id) {
  auto edges = load_milestone_dependencies(c, project_id);
  if (!edges) return std::unexpected(prefixed("SELECT milestone_dependencies: ", edges.error()));
  return edges;
}

bool milestone_settled(std::string_view status) {
  return status == "done" || status == "archived";
}

bool milestone_dependencies_satisfied(std::string_view milestone_id,
                                      const std::vector<MilestoneDependency>& dependencies,
                                      const std::vector<Milestone>& milestones) {
  // No edges means satisfied. If X depends on Y and Z, with Y done and Z active, the loop passes Y
  // and returns false at Z.
  for (const auto& d : dependencies) {
    if (d.milestone_id != milestone_id) continue;
    auto it = std::ranges::find(milestones, d.depends_on_id, &Milestone::id);
    if (it != milestones.end() && !milestone_settled(it->status)) return false;
  }
  return true;
}

const Milestone* next_startable_milestone(const std::vector<Milestone>& milestones,
                                          const std::vector<MilestoneDependency>& dependencies) {
  // The result points into `milestones`, so it is valid only while that vector lives and is not
  // changed.
  for (const auto& m : milestones)
    if (m.status == "pending" && milestone_dependencies_satisfied(m.id, dependencies, milestones))
      return &m;
  return nullptr;
}

}  // namespace qb::course
