#pragma once
// Which role turns of a project are running right now, as the live pipeline
// sees them: one row per role with a running turn, one row per turn. Reads
// the live entry only, under the map's lock for one copy; changes nothing.
//
//   auto snapshot = running_role_turn_snapshot(live, "p1");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::pipeline {

inline constexpr std::string_view kRunningTurnsBadProjectText =
    "running_role_turn_snapshot: project id is missing or noncanonical";

// The orchestration-state row of a role with a running turn.
struct RunningLaneState {
  std::string project_id;
  std::string role_id;
  std::string status = "running";
  std::optional<std::string> reason;
};
QB_JSON_RECORD(RunningLaneState, field("projectId", &RunningLaneState::project_id),
               field("roleId", &RunningLaneState::role_id),
               field("status", &RunningLaneState::status),
               field("reason", &RunningLaneState::reason).omit_if_none())

struct RunningTurnView {
  std::string role_id;
  std::string session_id;
  std::optional<std::string> card_id;
  bool from_handoff = false;
};
QB_JSON_RECORD(RunningTurnView, field("roleId", &RunningTurnView::role_id),
               field("sessionId", &RunningTurnView::session_id),
               field("cardId", &RunningTurnView::card_id).omit_if_none(),
               field("fromHandoff", &RunningTurnView::from_handoff))

struct RunningRoleTurnSnapshot {
  std::vector<RunningLaneState> lanes;
  std::vector<RunningTurnView> turns;
};
QB_JSON_RECORD(RunningRoleTurnSnapshot, field("lanes", &RunningRoleTurnSnapshot::lanes),
               field("turns", &RunningRoleTurnSnapshot::turns))

// Non-empty after trimming Unicode white space, and equal to its trimmed form.
bool is_canonical_project_id(std::string_view id);

Result<RunningRoleTurnSnapshot> running_role_turn_snapshot(agents::DispatcherMap& live,
                                                           const std::string& project_id);

}  // namespace qb::pipeline
