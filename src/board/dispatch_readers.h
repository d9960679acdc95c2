#pragma once
// What the dispatcher asks of the board without changing it: which up-next
// cards are ready, whether a role's live card is ready, which card an unbound
// turn belongs to; and the per-project dispatch settings with their fixed
// defaults. Board readers are pure and tolerant: an unreadable board or an
// unknown dependency never blocks dispatch. Settings readers never fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board_phases.h"
#include "board/course_card_roles.h"
#include "board/course_model.h"
#include "board/dispatcher_map.h"
#include "core/agent_ids/model_strategy.h"
#include "core/records/record_checks.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "util/rt/runtime.h"

namespace qb::course {

struct ReadyCard {
  std::string card_id;
  RoleId role;  // a card without `role` is a coder card
  friend bool operator==(const ReadyCard&, const ReadyCard&) = default;
};

struct RoleReadiness {
  std::optional<std::string> card_id;
  bool ready = true;
  std::vector<std::string> unmet;
  friend bool operator==(const RoleReadiness&, const RoleReadiness&) = default;
};

// Every card with a text id, archived phases included; the first id wins.
db::CardStatusMap card_status_by_id(const Board& board);
std::vector<std::string> card_dependency_ids(const CourseCard& card);
std::vector<std::string> unmet_dependencies(const std::vector<std::string>& ids,
                                            const db::CardStatusMap& statuses);

// The ready up-next cards of the first open phase, in board order.
std::vector<ReadyCard> next_ready_cards(std::string_view board_text);
// Judges only the role's first live card of the first open phase.
RoleReadiness role_dispatch_ready(std::string_view board_text, std::string_view role);

template <class Phase>
const Phase* first_open_phase(const std::vector<Phase>& phases) {
  auto i = agents::first_open_phase_index(phases);
  return i ? &phases[*i] : nullptr;
}
// The role's first card that is not "done" in the first open phase: (phase, card) indexes.
std::optional<std::pair<std::size_t, std::size_t>> active_card_for_role(
    const std::vector<worktree::ColdBriefPhase>& phases, std::string_view role);
// The active card's trimmed `stableKey`, else its trimmed `id`.
std::optional<std::string> resolve_unbound_card(std::string_view board_text, std::string_view role);

using Registry = std::shared_ptr<const db::PoolRegistry>;

inline constexpr unsigned kDefaultMaxLanes = 2;

rt::Task<bool> read_parallel_enabled(Registry registry, std::string project_id);
rt::Task<unsigned> read_max_lanes(Registry registry, std::string project_id);
rt::Task<std::uint64_t> read_spend_ceiling_tokens(Registry registry, std::string project_id);
rt::Task<bool> read_milestone_boundary_autocontinue(Registry registry, std::string project_id);
rt::Task<ModelStrategy> fetch_model_strategy(Registry registry, std::string project_id);

// Stores the flag and the lane cap (0: 2; 1 or 2 as given; 3 and above: 3).
void apply_lane_settings(agents::DispatcherMap& dispatcher, const std::string& project_id,
                         bool parallel, unsigned max_lanes);

}  // namespace qb::course
