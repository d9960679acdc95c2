#pragma once
// Small reads and bumps of a project's live pipeline that the turn, the
// queue drain and the router share, and predicates over the handoff queue
// and the board. Each probe holds the map's lock for its own step only; a
// project without an entry gives the stated default.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"
#include "pipeline/user_input_queue.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// False without an entry.
bool isolated_lanes(agents::DispatcherMap& live, const std::string& project_id);

// The drain attempts charged to one queued item; 0 without one.
std::uint8_t queue_drain_attempts(agents::DispatcherMap& live, const std::string& project_id,
                                  const std::string& item_id);
// Creates; one more attempt, saturating at 255; the new count.
std::uint8_t bump_queue_drain_attempts(agents::DispatcherMap& live, const std::string& project_id,
                                       const std::string& item_id);

using agents::spend_run_tally_add;

// A copy of the oldest item of the project's user input queue that was typed
// in this run (not read back from before the last shutdown); none when the
// project has no queue or every item is restored.
rt::Task<std::optional<QueuedUserInput>> head_unrestored_queue_item(
    std::shared_ptr<UserInputQueues> queues, std::string project_id);

// An architectural decision is parked unanswered.
bool architectural_decision_pending(agents::DispatcherMap& live, const std::string& project_id);

// Some queued hop targets `role` for exactly `card_id` (both absent equal).
bool queue_has_hop(const std::deque<agents::QueuedHandoff>& queue, const RoleId& role,
                   const std::optional<std::string>& card_id);
// Some queued hop targets the Lead, the Coder or a custom role.
bool queue_has_non_checker_hop(const std::deque<agents::QueuedHandoff>& queue);

// The status of the first card whose id is `card_id`; none when the board
// does not parse or has no such card.
std::optional<std::string> card_status(std::string_view board_text, std::string_view card_id);

// 7 to 64 ASCII hexadecimal digits.
bool is_commit_id(std::string_view text);

// A set of texts seen once, shared across tasks.
struct SeenTexts {
  std::mutex mutex;
  std::set<std::string, std::less<>> texts;
};
// Inserts a present text; whether it was there already. None: false, untouched.
bool record_seen_text(SeenTexts& seen, const std::optional<std::string>& text);

}  // namespace qb::pipeline
