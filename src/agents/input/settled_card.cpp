#include "agents/input/settled_card.h"

#include <utility>
#include <vector>

#include "agents/input/delivery.h"
#include "board/course_store.h"
#include "board/seat_refusal_park.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

// A card that waited on the user goes back to work; a done card is never touched.
rt::Task<void> release_card_after_allow(InputEnv env, std::optional<std::string> project_id,
                                        std::optional<std::string> card_id) {
  if (!project_id || !card_id) {
    QB_DEBUG(kTarget,
             "un-await-at-settle: no role/project card to flip (single-agent turn or lost "
             "snapshot)",
             {"has_project", project_id.has_value()}, {"has_card", card_id.has_value()});
    co_return;
  }
  auto registry = db_of(env);
  if (!registry) co_return;
  const std::string card = *card_id;
  auto step = course::board_step("permission gate cleared", [card](course::Board& board) {
    std::vector<std::string> changed;
    auto* found = course::find_card(board, card);
    if (found == nullptr || found->status == "done" || found->status == "doing") return changed;
    found->status = "doing";
    found->other.erase("blockedReason");
    found->other.erase("blockedSource");
    changed.push_back(card);
    return changed;
  });
  course::BoardWriter writer{
      .name = "permission gate cleared", .skipping = "release", .card_id = card};
  std::string project = *project_id;
  (void)co_await course::run_board_writer(registry, std::move(project), std::move(writer),
                                          std::move(step));
}

rt::Task<void> flip_card_declined(InputEnv env, std::string project_id, std::string card_id) {
  auto registry = db_of(env);
  if (!registry) co_return;
  auto read = co_await course::read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "decline blocked-flip: course read failed; skipping (deny still settled)",
            {"project_id", project_id}, {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  const std::string card = card_id;
  course::BoardStep step =
      [card](std::string_view text) -> Result<std::optional<course::BoardEdit>> {
    ASSIGN_OR_RETURN(auto flipped, course::flip_card_to_blocked(text, card, "Command declined",
                                                                {{"blockedSource", "decline"}}));
    if (!flipped.second) return std::optional<course::BoardEdit>{};
    course::BoardEdit edit{std::move(flipped.first), {card}};
    return std::optional<course::BoardEdit>(std::move(edit));
  };
  course::BoardWriter writer{
      .name = "decline blocked-flip", .skipping = "flip", .card_id = card_id};
  (void)co_await course::run_board_writer(registry, project_id, std::move(writer), std::move(step));
}

}  // namespace qb::agents::delivery
