/*
 * Queues a card's writer to run again and, once that is accepted, reads the board and reopens the
 * card if it is done. The queue's answer alone decides what the caller hears: a board that cannot
 * be read or a reopen that fails is logged and changes nothing in the result. A separate call
 * takes either repair mark off a card.
 */
#include "board/view_repair_steps.h"

#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_stop.h"
#include "board/retry_reopen.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark::board::view_repair";

}  // namespace

bool card_status_is_done(std::string_view status) {
  return status == kStatusDone;
}

rt::Task<bool> enqueue_view_repair(ViewRepairScope scope, std::string project_id,
                                   std::string card_id) {
  if (!scope.continue_with_card) {
    QB_WARN(kTarget, kRepairNoAgentStateWarning, {"project_id", project_id}, {"card_id", card_id});
    // False tells the caller that nothing was started, so no mark or count should be treated as
    // spent on this attempt.
    co_return false;
  }
  std::string message(kViewRepairMessage);
  const bool queued = co_await scope.continue_with_card(project_id, card_id, std::move(message));
  if (!queued) {
    QB_WARN(kTarget, kRepairDeclinedWarning, {"project_id", project_id}, {"card_id", card_id});
    co_return false;
  }
  auto text = co_await read_course_blob(scope.registry, project_id);
  if (!text) {
    QB_WARN(kTarget, kRepairBoardReadWarning, {"project_id", project_id}, {"card_id", card_id},
            {"error", text.error().message()});
    // Still true: the rerun is already queued, and false would tell the caller that it is not.
    co_return true;
  }
  auto board = parse_course_cards(*text);
  // A board that does not parse and a card missing from it both give null here, which skips the
  // reopen without a log line.
  const CourseCard* card = board ? find_card(*board, card_id) : nullptr;
  if (card && card_status_is_done(card->status)) {
    const bool reopened = co_await reopen_card_by_id_for_retry(scope.registry, project_id, card_id);
    QB_INFO(kTarget, kRepairReopenedInfo, {"project_id", project_id}, {"card_id", card_id},
            {"reopened", reopened});
  }
  co_return true;
}

rt::Task<void> clear_view_repair_mark(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id, std::string card_id,
                                      RepairMark mark) {
  const bool offered = mark == RepairMark::Offered;
  std::string flag_key = offered ? "repairOffered" : "selfRepaired";
  std::string reason_key = offered ? "repairOfferedReason" : "selfRepairedReason";
  // Passing no reason is what makes the shared mark setter take both keys off instead of writing
  // them.
  std::optional<std::string> no_reason;
  co_await set_card_repair_mark(std::move(registry), std::move(project_id), std::move(card_id),
                                std::move(flag_key), std::move(reason_key), std::move(no_reason));
}

}  // namespace qb::course
