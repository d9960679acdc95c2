/*
 * Puts finished cards back to work in two layers. A pure function rewrites the board text, and a
 * coroutine wraps it with the read, the write and the announcements. The coroutine holds the
 * course write lock from the read to the last ledger entry, and nothing is announced unless the
 * write succeeded.
 */
#include "board/retry_reopen.h"

#include <boost/json/object.hpp>

#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/ledger_queues.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
}  // namespace

// Parses the whole board, changes the matching cards in place and serializes it again. The flag in
// the result tells the caller whether there is anything to write.
Result<std::pair<std::string, bool>> reopen_card_to_doing(std::string_view text,
                                                          std::string_view card_id) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(
        prefixed("reopen_card_to_doing: phases_json parse failed: ", board.error()));
  bool reopened = false;
  for (auto& phase : *board)
    for (auto& card : phase.cards) {
      // A card without an id never matches. There is no early exit, so when two done cards carry
      // the same id both are reopened.
      if (card.id() != card_id || card.status != kStatusDone) continue;
      card.status = std::string(kStatusDoing);
      // These marks describe the finished or blocked state and would contradict a card that is
      // being worked on again.
      card.other.erase("pendingCompletion");
      card.other.erase("blockedReason");
      card.other.erase("landingBlocked");
      reopened = true;
    }
  // The input goes back byte for byte, without a round trip through the serializer that could
  // change its formatting.
  if (!reopened) return std::pair{std::string(text), false};
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    return std::unexpected(
        prefixed("reopen_card_to_doing: phases_json serialize failed: ", out.error()));
  return std::pair{std::move(*out), true};
}

rt::Task<bool> reopen_card_by_id_for_retry(std::shared_ptr<const db::PoolRegistry> registry,
                                           std::string project_id, std::string card_id) {
  // Taken before the read: a writer that got in between read and write would have its change
  // overwritten by this older copy.
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "reopen_card_by_id_for_retry: read failed; skipping reopen",
            {"project_id", project_id}, {"card_id", card_id}, {"error", read.error().message()});
    co_return false;
  }
  auto reopened = reopen_card_to_doing(*read, card_id);
  if (!reopened) {
    QB_WARN(kTarget, "reopen_card_by_id_for_retry: parse/serialize failed; skipping reopen",
            {"project_id", project_id}, {"card_id", card_id},
            {"error", reopened.error().message()});
    co_return false;
  }
  // No done card has the id, for example because it is already in "doing"; the board is not
  // written and no event goes out.
  if (!reopened->second) co_return false;
  auto written = co_await write_course_blob(registry, project_id, reopened->first, "retry reopen");
  if (!written) {
    QB_WARN(kTarget, "reopen_card_by_id_for_retry: write failed; skipping emit",
            {"project_id", project_id}, {"card_id", card_id}, {"error", written.error().message()});
    co_return false;
  }
  // From here the new status is stored, so listeners that read the board on this event find it.
  emit_course_card_changed({project_id, card_id, std::string(kStatusDoing)});
  decision_trace::record_decision_trace("card_flip",
                                        boost::json::object{{"project_id", project_id},
                                                            {"card_id", card_id},
                                                            {"to_status", "doing"},
                                                            {"source", "retry-reopen"}});
  // Built from the text read before the flip, which still shows the card as done; the reopened
  // text would have lost the old status.
  for (auto& [actor, payload] : card_flip_lifecycle_row(*read, {card_id}, kStatusDoing))
    lifecycle_ledger_enqueue({project_id, "card_transition", std::move(actor), std::move(payload)});
  co_return true;
}

}  // namespace qb::course
