#pragma once
// The small accessors of a project's live pipeline: each takes the map's lock
// for one read or change. Reads never create an entry (a default answer
// without one); the changes marked "creates" make a default entry first.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"

namespace qb::pipeline {

std::optional<std::string> read_active_run_id(agents::DispatcherMap& live, const std::string& project_id);
std::uint32_t read_request_rounds(agents::DispatcherMap& live, const std::string& project_id);
std::uint32_t read_rev_rounds(agents::DispatcherMap& live, const std::string& project_id);
std::uint32_t read_test_rounds(agents::DispatcherMap& live, const std::string& project_id);
std::uint32_t read_ui_rounds(agents::DispatcherMap& live, const std::string& project_id);
std::uint32_t read_refusal_retry_count(agents::DispatcherMap& live, const std::string& project_id,
                                       const std::string& key);
std::optional<RoleId> running_turn_role(agents::DispatcherMap& live, const std::string& project_id,
                                        const std::string& session_id);
// Creates.
void mark_session(agents::DispatcherMap& live, const std::string& project_id,
                  const std::string& session_id);
bool session_marked(agents::DispatcherMap& live, const std::string& project_id,
                    const std::string& session_id);
// Creates; true when the card is new.
bool mark_blocked_streak_capped(agents::DispatcherMap& live, const std::string& project_id,
                                const std::string& card_id);
// Creates.
void set_design_originated_lead(agents::DispatcherMap& live, const std::string& project_id,
                                std::optional<RoleId> role);
// The distinct (target role, card id) pairs of the queue, first occurrence kept.
std::vector<std::pair<RoleId, std::optional<std::string>>> queued_role_cards(
    agents::DispatcherMap& live, const std::string& project_id);
void clear_repair_mark(agents::DispatcherMap& live, const std::string& project_id,
                       const std::string& card_id);
// Creates.
void hold_gated_hop(agents::DispatcherMap& live, const std::string& project_id,
                    agents::QueuedHandoff hop);
// Creates.
void mark_research_ready(agents::DispatcherMap& live, const std::string& project_id);
// Re-arms the latch group of `id` for every card; no entry, no change.
void clear_latched_hop_group(agents::DispatcherMap& live, const std::string& project_id,
                             agents::HandoffRuleId id);

// Whether a running turn's role set holds one of `roles`.
bool role_running(const std::vector<agents::RunningRoleTurn>& turns,
                  const std::vector<RoleId>& roles);
// The status and role text of the board card with that id; none when the
// board does not parse or the card is missing.
std::optional<std::pair<std::string, std::string>> card_status_and_role(
    std::string_view board_text, std::string_view card_id);
// The first text among stableKey, id, name, title.
std::optional<std::string> card_identity(std::string_view card_json);
bool card_identity_matches(std::string_view card_json, std::string_view text);

}  // namespace qb::pipeline
