/*
 * Builds the lane seed of a session turn from its identifiers, or none when the project id is
 * missing or empty.
 */
#include "gsd/lane_seed.h"

namespace qb::gsd {

std::optional<LaneSeed> lane_seed_for_turn(std::optional<std::string> project_id,
                                           std::string_view agent_id, bool role,
                                           std::optional<std::string> stage_id,
                                           std::string_view session_id,
                                           std::string_view stage_text) {
  if (!project_id || project_id->empty()) return std::nullopt;
  LaneSeed seed;
  seed.project_id = std::move(*project_id);
  seed.agent_id = std::string(agent_id);
  seed.session_id = std::string(session_id);
  if (!stage_text.empty()) seed.stage_text = std::string(stage_text);
  // Presence alone decides: an empty but present stage id still gives ChainStep. Without one, the
  // role flag picks RoleTurn or ChatTurn.
  seed.kind = stage_id ? LaneKind::ChainStep : role ? LaneKind::RoleTurn : LaneKind::ChatTurn;
  seed.stage_id = std::move(stage_id);
  return seed;
}

}  // namespace qb::gsd
