#include "agents/input/settled_card.h"

#include <utility>
#include <vector>

#include "agents/input/delivery.h"
#include "board/blocked_flip.h"
#include "board/card_flip.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

namespace {
constexpr std::string_view kGateCleared =
    "permission gate cleared: returns a card to in progress, never completes one";
}  // namespace

// A card that waited on the user goes back to work; the flip's own source
// filter leaves a done or reviewed card alone.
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
  // g++ 12 mishandles temporaries inside co_await: every argument is named first.
  std::vector<std::string> cards{*card_id};
  std::string project = *project_id;
  std::string to_status = "doing";
  std::string source = "permission-allow";
  course::HopClearance clearance = course::HopClearance::not_hop_driven(std::string(kGateCleared));
  (void)co_await course::flip_role_cards(registry, std::move(project), std::move(cards),
                                         std::move(to_status), std::move(source),
                                         std::move(clearance));
}

rt::Task<void> flip_card_declined(InputEnv env, std::string project_id, std::string card_id) {
  auto registry = db_of(env);
  if (!registry) co_return;
  std::string reason = "Command declined";
  std::string source = "decline";
  (void)co_await course::flip_role_cards_blocked(
      registry, std::move(project_id), std::move(card_id), std::move(reason), std::move(source));
}

}  // namespace qb::agents::delivery
