/*
 * Parks a card in two layers: flip_card_to_blocked changes the board text in memory, and the
 * coroutine puts the lock, the read and the write of the stored board around it. The lock comes
 * before the read, so no other holder of it can change the board between the read and the write.
 * The card event, the decision trace and the graduate queue entry follow only a successful write.
 * Failures are logged and come back as BlockedFlip::Failed, without the error itself.
 */
#include "board/blocked_flip.h"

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

Result<std::pair<std::string, bool>> flip_card_to_blocked(std::string_view text,
                                                          std::string_view card_id,
                                                          std::string_view reason,
                                                          const ExtraMembers& extra) {
  auto board = parse_course_cards(text);
  if (!board)
    return std::unexpected(
        prefixed("flip_card_to_blocked: phases_json parse failed: ", board.error()));
  CourseCard* card = find_card(*board, card_id);
  // A missing card is no error: it gives the same answer as a done one. The input text goes back
  // as it came, without a pass through the serializer.
  if (!card || card->status == kStatusDone) return std::pair{std::string(text), false};
  // Only the reason is compared, not the extra members. A card blocked for "A" and now blocked for
  // "B" is a change and gets the new reason.
  if (card->status == kStatusBlocked && text_member(card->other, "blockedReason") == reason)
    return std::pair{std::string(text), false};
  card->status = std::string(kStatusBlocked);
  // Replaces the reason of an earlier block. The extra members are applied afterwards, so one of
  // the same name would win over this value.
  card->other.insert_or_assign("blockedReason", boost::json::value(boost::json::string(reason)));
  for (const auto& [name, value] : extra) card->other.insert_or_assign(name, value);
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    return std::unexpected(
        prefixed("flip_card_to_blocked: phases_json serialize failed: ", out.error()));
  return std::pair{std::move(*out), true};
}

rt::Task<BlockedFlip> flip_role_cards_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id, std::string card_id,
                                              std::string reason, std::string source,
                                              ExtraMembers extra) {
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "flip_role_cards_blocked: read failed; skipping blocked flip",
            {"project_id", project_id}, {"source", source}, {"error", read.error().message()});
    co_return BlockedFlip::Failed;
  }
  auto flipped = flip_card_to_blocked(*read, card_id, reason, extra);
  if (!flipped) {
    QB_WARN(kTarget, "flip_role_cards_blocked: parse/serialize failed; skipping blocked flip",
            {"project_id", project_id}, {"source", source}, {"error", flipped.error().message()});
    co_return BlockedFlip::Failed;
  }
  // Leaves before the write and the event, so repeating the same block causes no new trace or
  // queue entry.
  if (!flipped->second) co_return BlockedFlip::Unchanged;
  auto written =
      co_await write_course_blob(registry, project_id, std::move(flipped->first), "blocked flip");
  if (!written) {
    QB_WARN(kTarget, "flip_role_cards_blocked: write failed; skipping emit",
            {"project_id", project_id}, {"source", source}, {"error", written.error().message()});
    co_return BlockedFlip::Failed;
  }
  // project_id, card_id, reason and source are still needed from here on, which is why the calls
  // above copy them and move only the new text.
  emit_course_card_changed({project_id, card_id, std::string(kStatusBlocked)});
  decision_trace::record_decision_trace("card_blocked",
                                        boost::json::object{{"project_id", project_id},
                                                            {"card_id", card_id},
                                                            {"reason", reason},
                                                            {"source", source}});
  graduate_enqueue({project_id, "", GraduateTrigger::CardChange});
  co_return BlockedFlip::Blocked;
}

// The same flip without extra members: only the status and blockedReason are set on the card.
rt::Task<BlockedFlip> flip_role_cards_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id, std::string card_id,
                                              std::string reason, std::string source) {
  co_return co_await flip_role_cards_blocked(std::move(registry), std::move(project_id),
                                             std::move(card_id), std::move(reason),
                                             std::move(source), ExtraMembers{});
}

}  // namespace qb::course
