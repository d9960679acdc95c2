/*
 * Answers small questions about a project's run from the live map, the user input queue, the
 * handoff queue and the board text. The reads of the live map fall back to a default, while the
 * bump creates the entry it needs. Answers are copies, so they outlive the lock but may be
 * outdated when the caller acts; reading the attempts and then bumping them is two separate steps.
 */
#include "pipeline/live_probes.h"

#include <algorithm>
#include <limits>

#include "board/course_model.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

rt::Task<std::optional<QueuedUserInput>> head_unrestored_queue_item(
    std::shared_ptr<UserInputQueues> queues, std::string project_id) {
  // The guard lives until the coroutine ends, so the item is copied out before another holder of
  // the lock can change the queue.
  auto guard = co_await queues->lock.lock();
  auto queue = queues->queues.find(project_id);
  if (queue == queues->queues.end()) co_return std::nullopt;
  // Restored items are passed over, not treated as the end: [restored, typed 1, typed 2] gives
  // typed 1.
  auto head = std::ranges::find_if(queue->second,
                                   [](const QueuedUserInput& item) { return !item.restored; });
  if (head == queue->second.end()) co_return std::nullopt;
  co_return *head;
}

bool isolated_lanes(agents::DispatcherMap& live, const std::string& project_id) {
  return live.with_existing(project_id, [](agents::ActivePipeline& e) { return e.parallel_enabled; })
      .value_or(false);
}

std::uint8_t queue_drain_attempts(agents::DispatcherMap& live, const std::string& project_id,
                                  const std::string& item_id) {
  return live
      .with_existing(project_id,
                     [&](agents::ActivePipeline& e) -> std::uint8_t {
                       // Uses find because operator[] would add a zero count for each item merely
                       // asked about.
                       auto it = e.drain_attempts.find(item_id);
                       return it == e.drain_attempts.end() ? 0 : it->second;
                     })
      .value_or(0);
}

std::uint8_t bump_queue_drain_attempts(agents::DispatcherMap& live, const std::string& project_id,
                                       const std::string& item_id) {
  return live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    // A missing item starts at 0 here, so its first bump returns 1. Without the limit below, a
    // count of 255 would wrap to 0 and look like an item never tried.
    std::uint8_t& count = e.drain_attempts[item_id];
    if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
    return count;
  });
}

bool architectural_decision_pending(agents::DispatcherMap& live, const std::string& project_id) {
  return live
      .with_existing(project_id,
                     [](agents::ActivePipeline& e) {
                       return e.pending_ask &&
                              e.pending_ask->kind == agents::PendingAskKind::Architectural;
                     })
      .value_or(false);
}

bool queue_has_hop(const std::deque<agents::QueuedHandoff>& queue, const RoleId& role,
                   const std::optional<std::string>& card_id) {
  return std::ranges::any_of(queue, [&](const agents::QueuedHandoff& hop) {
    // A hop for the same role but another card does not match, nor does a hop with a card when
    // none is asked for.
    return static_cast<const RoleId&>(hop.target_role) == role && hop.card_id == card_id;
  });
}

bool queue_has_non_checker_hop(const std::deque<agents::QueuedHandoff>& queue) {
  return std::ranges::any_of(queue, [](const agents::QueuedHandoff& hop) {
    switch (hop.target_role.kind()) {
      case RoleId::Kind::Reviewer:
      case RoleId::Kind::Researcher:
      case RoleId::Kind::Tester:
        return false;
      // A role kind added later counts as a non-checker until it is listed above.
      default:
        return true;
    }
  });
}

std::optional<std::string> card_status(std::string_view board_text, std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  // A board that fails to parse and a missing card give the same answer, so callers cannot tell
  // them apart.
  if (!board) return std::nullopt;
  const course::CourseCard* card = course::find_card(*board, card_id);
  if (!card) return std::nullopt;
  return card->status;
}

bool is_commit_id(std::string_view text) {
  // "deadbee" passes with 7 digits and "deadbe" fails with 6. Plain character ranges keep the test
  // independent of the locale.
  return text.size() >= 7 && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool record_seen_text(SeenTexts& seen, const std::optional<std::string>& text) {
  if (!text) return false;
  std::lock_guard lock(seen.mutex);
  // The test and the insert are one step under the lock, so of two tasks bringing the same new
  // text just one gets false.
  return !seen.texts.insert(*text).second;
}

}  // namespace qb::pipeline
