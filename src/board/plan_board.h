#pragma once
// The board built from the Lead's parsed plan: phases by heading (letter case
// aside) or stable key, one "up-next" card per step on a role the project
// seats, "(after:)" references wired into dependencies by normalised title,
// and the verify-card backstop's dependencies added. Beside it: whether a
// plan is too poor to build a board from, and whether an existing board
// already carries started or finished work.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"

namespace qb::course {

inline constexpr std::string_view kUnseatedRoleRemapWarning =
    "unseated-role remap: the Lead planned a role this project has no seat for; the card was "
    "rewritten to a staffed seat, so the board will look correct while the plan was not";
inline constexpr std::string_view kAfterRefUnresolvedWarning =
    "plan dependsOn: '(after:)' ref matched no task title; dep dropped (lenient) — the card will "
    "NOT be gated on it";

// The board text, or none for a plan without items (or a board that cannot
// be written).
std::optional<std::string> remap_unseated_roles(const std::vector<events::PlanItem>& items,
                                                const std::optional<std::set<RoleId>>& seated);

// Too poor to build a board from: ask the Lead again.
bool plan_output_degraded(const std::vector<events::PlanItem>& items, std::size_t seated_non_lead);

struct PlanEntry {
  std::string title{};               // normalised
  std::string role{};                // a role word
  std::vector<std::string> after{};  // normalised
};
bool testers_only_follow_research(const std::vector<PlanEntry>& entries);

enum class BoardWork { NoBoardText, CarriesWork, CarriesNoWork };
// Any card "done", "doing" or "review"; an unreadable board carries none.
BoardWork board_carries_work(const std::optional<std::string>& board_text);

std::optional<std::pair<std::string, std::string>> board_active_phase_opt(
    const std::optional<std::string>& board_text);

}  // namespace qb::course
