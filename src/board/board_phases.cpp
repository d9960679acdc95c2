/*
 * Answers questions about phases and planned cards without changing them: whether a phase is
 * archived, how phases group into milestone runs, and whether a plan's testers wait only for
 * researchers. Roles are compared exactly with lower-case names, so research_gated_plan needs them
 * to have gone through normalize_planned_role first.
 */
#include "board/board_phases.h"

#include <unordered_map>

#include "util/text.h"

namespace qb::agents {

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string text_or_empty(const course::OtherMembers& m, std::string_view key) {
  auto t = course::text_member(m, key);
  return t ? std::string(*t) : std::string();
}

}  // namespace

bool phase_is_archived(const course::OtherMembers& phase_members) {
  auto it = phase_members.find("archived");
  if (it == phase_members.end()) return false;
  const auto& v = it->second;
  if (v.is_bool()) return v.get_bool();
  if (v.is_string())
    return !trim(std::string_view(v.get_string().data(), v.get_string().size())).empty();
  // Null ends up here as well, so a null member archives the phase while false or a blank text
  // does not.
  return true;
}

std::vector<MilestoneRun> milestone_runs(const std::vector<const course::OtherMembers*>& phases) {
  std::vector<MilestoneRun> runs;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    std::string id = text_or_empty(*phases[i], "milestoneId");
    // Only the latest run is compared, so an id that comes back later starts a new run: A A B A
    // gives 0-1, 2-2 and 3-3.
    if (!runs.empty() && runs.back().id == id) {
      runs.back().last = i;
      continue;
    }
    runs.push_back({std::move(id), text_or_empty(*phases[i], "milestoneName"), i, i});
  }
  return runs;
}

std::string normalize_planned_role(std::optional<std::string_view> role) {
  if (!role) return "coder";
  auto t = trim(*role);
  if (t.empty()) return "coder";
  return ascii_lower(t);
}

bool research_gated_plan(const std::vector<PlannedCard>& cards) {
  // An id whose cards disagree on their role has none.
  std::unordered_map<std::string, std::optional<std::string>> role_of;
  bool any_tester = false, any_researcher = false;
  for (const auto& c : cards) {
    any_tester = any_tester || c.role == "tester";
    any_researcher = any_researcher || c.role == "researcher";
    if (!c.id) continue;
    auto [it, fresh] = role_of.try_emplace(*c.id, c.role);
    // Once emptied, the entry stays empty, because no role equals an empty optional; a later card
    // cannot restore it.
    if (!fresh && it->second != c.role) it->second.reset();
  }
  if (!any_tester || !any_researcher) return false;
  for (const auto& c : cards) {
    if (c.role != "tester") continue;
    if (c.depends_on.empty()) return false;
    for (const auto& dep : c.depends_on) {
      if (!dep) return false;
      auto it = role_of.find(*dep);
      // An id that no card of the plan carries fails the test just like one with another role.
      if (it == role_of.end() || it->second != std::optional<std::string>("researcher"))
        return false;
    }
  }
  return true;
}

}  // namespace qb::agents
