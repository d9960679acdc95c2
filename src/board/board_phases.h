#pragma once
// Phase tests and plan-role helpers the dispatcher shares with the board.
//
// A phase is archived when its `archived` member is true, a text that is not
// blank, or any value other than a boolean or a text; it is open when it is
// not archived and holds a card whose status is not "done".

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_card_roles.h"
#include "board/course_model.h"

namespace qb::agents {

bool phase_is_archived(const course::OtherMembers& phase_members);

template <class Phase>
bool phase_is_open(const Phase& phase) {
  if (phase_is_archived(phase.other)) return false;
  for (const auto& card : phase.cards)
    if (card.status != course::kStatusDone) return true;
  return false;
}

template <class Phase>
std::optional<std::size_t> first_open_phase_index(const std::vector<Phase>& phases) {
  for (std::size_t i = 0; i < phases.size(); ++i)
    if (phase_is_open(phases[i])) return i;
  return std::nullopt;
}

// Consecutive phases with the same `milestoneId` (the empty text when absent
// or not a text); a run takes the id and `milestoneName` of its first phase.
struct MilestoneRun {
  std::string id;
  std::string name;
  std::size_t first = 0;  // phase indexes, inclusive
  std::size_t last = 0;
};

std::vector<MilestoneRun> milestone_runs(const std::vector<const course::OtherMembers*>& phases);

template <class Phase>
std::vector<MilestoneRun> milestone_runs(const std::vector<Phase>& phases) {
  std::vector<const course::OtherMembers*> members;
  members.reserve(phases.size());
  for (const auto& p : phases) members.push_back(&p.other);
  return milestone_runs(members);
}

// Trimmed and ASCII-lower-cased; "coder" when missing or blank.
std::string normalize_planned_role(std::optional<std::string_view> role);

struct PlannedCard {
  std::optional<std::string> id;
  std::string role;  // normalised
  // A dependency that is not a text is held as none: it names no card.
  std::vector<std::optional<std::string>> depends_on;
};

// At least one tester and one researcher card, and every tester card depends
// on at least one card, each of them a researcher card (an id carried by
// cards of different roles has no role).
bool research_gated_plan(const std::vector<PlannedCard>& cards);

}  // namespace qb::agents
