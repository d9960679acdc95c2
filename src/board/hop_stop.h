#pragma once
// What the board does when a hop stops: the card it worked on is parked with
// `blockedSource` "hop-stopped" (a done card keeps its status and is held back
// with `landingBlocked`) and the user gets one inbox row asking for a
// decision. Also the repair-mark pairs on a card, and the release of one card
// from the dispatcher's verification-held latch.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "board/dispatcher_map.h"
#include "core/events/agent_payloads.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

inline constexpr std::string_view kHopStoppedSource = "hop-stopped";

// The fixed sentence of each stop reason.
std::string_view hop_stop_reason_text(const events::StopReason& reason);

// Whether the role-turn task parks a card for this reason (the mask 0x47B).
bool stop_reason_parks(const events::StopReason& reason);

// The status of the first card with this id; none when the text does not
// parse or no card carries the id.
std::optional<std::string> card_status_in_board(std::string_view text, std::string_view card_id);

// "Needs your decision: {title}" (the title cut to 80 characters with "...")
// or "A card needs your decision" for a card without a usable title.
std::string hop_stop_activity_title(std::string_view board_text, std::string_view card_id);

// Failures are logged as "hop stop: ..." warnings and swallowed.
rt::Task<void> park_card_hop_stop(std::shared_ptr<const db::PoolRegistry> registry,
                                  std::string project_id, std::string card_id, std::string reason);

// The pure step: a reason present sets the pair (trimmed, at most 512 bytes;
// a blank or longer one changes nothing), no reason clears it.
Result<std::pair<std::string, bool>> set_card_repair_mark_keys(
    std::string_view text, std::string_view card_id, std::string_view flag_key,
    std::string_view reason_key, std::optional<std::string_view> reason);

rt::Task<void> set_card_repair_mark(std::shared_ptr<const db::PoolRegistry> registry,
                                    std::string project_id, std::string card_id,
                                    std::string flag_key, std::string reason_key,
                                    std::optional<std::string> reason);

// Removes the card from the project's verification-held latch set, when the
// project has a live entry.
void dispatcher_state_key_mark(agents::DispatcherMap& dispatcher, const std::string& project_id,
                               const std::string& card_id);

}  // namespace qb::course
