#pragma once
// One readiness picture per dispatch pass, from a single read of the course
// board: which roles and bound cards are ready, which wait for a
// dependency's lane work to land on the base, and which test-shaped cards
// wait for a test subject to exist. Lenient throughout: a board that cannot
// be read gives the empty picture, which reads as everything ready.
//
//   auto readiness = co_await build_card_readiness_snapshot(ctx, "p1", {{RoleId::coder(), "c2"}});
//   auto pass = apply_dispatch_bounds(entry, now, &readiness);

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/role_id/role_id.h"
#include "history/root_owner/root_owner.h"
#include "pipeline/drain/drain_probes.h"
#include "pipeline/drain/spend_ceiling.h"
#include "util/rt/task.h"

namespace qb::pipeline {

struct ReadinessQuery {
  RoleId role = RoleId::coder();
  std::optional<std::string> card_id;
};

struct CardReadyAnswer {
  bool ready = true;
  std::vector<std::string> unmet;
  friend bool operator==(const CardReadyAnswer&, const CardReadyAnswer&) = default;
};

// A dependency is met when it names no card (logged, counted met) or is
// "done" or "review"; an unreadable board or an unknown card is ready.
CardReadyAnswer card_dispatch_ready(std::string_view board_text, std::string_view card_id);

// Cards "done" or "review", not integrated as "merged", whose work sits on a
// live isolated lease or on an existing lane branch of their seat.
std::set<std::string> unlanded_card_ids(const std::vector<worktree::CardIntegrationFields>& records,
                                        const std::set<std::string>& leased_cards,
                                        const std::vector<std::string>& lane_branches);

// Drops the cards whose lane branch is already an ancestor of the folder's
// HEAD; a card git cannot answer for stays.
rt::Task<std::set<std::string>> drop_contained_lanes(
    std::set<std::string> unlanded, std::vector<worktree::CardIntegrationFields> records,
    std::filesystem::path folder);

// The test role's next cards whose titles ask to run the tests, sorted by card id.
std::vector<std::pair<RoleId, std::string>> test_shaped_next_cards(
    const drain::ReadinessSnapshot& snapshot, std::string_view board_text);

// Never fails; no query, no read.
rt::Task<drain::ReadinessSnapshot> build_card_readiness_snapshot(drain::DrainContext ctx,
                                                                 std::string project_id,
                                                                 std::vector<ReadinessQuery> queries);

}  // namespace qb::pipeline
