#pragma once
// The seed from which the workspace lane registry opens or updates the lane
// of a session turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::gsd {

enum class LaneKind : std::uint8_t { ChainStep = 0, ChatTurn = 1, RoleTurn = 2 };

struct LaneSeed {
  std::string project_id;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> stage_text;
  std::optional<std::string> stage_id;
  LaneKind kind = LaneKind::ChatTurn;
  bool operator==(const LaneSeed&) const = default;
};

// None without a project; a turn with a stage id is a chain step whatever
// the role flag says.
std::optional<LaneSeed> lane_seed_for_turn(std::optional<std::string> project_id,
                                           std::string_view agent_id, bool role,
                                           std::optional<std::string> stage_id,
                                           std::string_view session_id,
                                           std::string_view stage_text);

}  // namespace qb::gsd
