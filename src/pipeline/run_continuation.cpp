/*
 * Turns one settled card into the next work of a run. Lane settings are read first and pushed to
 * the live side, and the ready cards are then computed from the board text the caller passed in.
 * One path hands a single card to the card-continuation helper; the other queues a hop per
 * selected card, stakes its claim, measures readiness, releases hops, and undoes refused claims
 * before starting anything. That order matters, since the rollback compares the claims with both
 * the released hops and the readiness taken just before them.
 */
#include "pipeline/run_continuation.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "board/card_flip.h"
#include "board/dispatch_readers.h"
#include "board/hop_clearance.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/card_continuation.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::continuation";

// Custom roles are tested first and Tester is the fall-through, so a further built-in role would
// read as "Tester" until it gets its own line.
std::string role_variant_name(const RoleId& role) {
  if (role.is_custom()) return fmt::format("Custom(\"{}\")", role.text());
  if (role == RoleId::lead()) return "Lead";
  if (role == RoleId::coder()) return "Coder";
  if (role == RoleId::reviewer()) return "Reviewer";
  if (role == RoleId::researcher()) return "Researcher";
  return "Tester";
}

}  // namespace

// The range is checked before the cast, so a negative value cannot turn into a huge unsigned cap:
// 3 stays 3, while 0, 4 and -1 all give the default.
unsigned continuation_lane_cap(std::int64_t stored) {
  return stored >= 1 && stored <= 3 ? static_cast<unsigned>(stored) : course::kDefaultMaxLanes;
}

std::string continuation_prompt(std::string_view card_id, const RoleId& role) {
  return fmt::format(
      "Continue the run: pick up the next ready board card ({}) as the {} role and complete it "
      "per its task list.",
      card_id, role_variant_name(role));
}

// The parameters are taken by value because the coroutine frame must own them across its awaits.
rt::Task<void> run_continuation(drain::DrainEnv env, std::string project_id,
                                std::string board_text, std::string card_id, RoleId role) {
  auto live = env.ctx.services.live;
  if (!live) co_return;
  auto registry = env.ctx.app ? env.ctx.app->get<db::PoolRegistry>() : nullptr;
  bool parallel = false;
  // Without a registry or an application pool these defaults stand, which means the serial path.
  unsigned cap = course::kDefaultMaxLanes;
  if (registry && db::app_pool(*registry)) {
    parallel = co_await course::read_parallel_enabled(registry, project_id);
    cap = continuation_lane_cap(co_await course::read_max_lanes(registry, project_id));
  }
  course::apply_lane_settings(*live, project_id, parallel, cap);
  const std::vector<course::ReadyCard> ready = course::next_ready_cards(board_text);

  if (!parallel) {
    QB_INFO(kTarget, "serial continuation: dispatching one card", {"project_id", project_id},
            {"bound_by", "parallel-off"}, {"selected", 1}, {"ready", ready.size()},
            {"lane_cap", cap}, {"lanes", 1});
    // The prompt is built in its own statement because the call below moves card_id and role, and
    // argument evaluation has no fixed order.
    std::string prompt = continuation_prompt(card_id, role);
    (void)co_await enqueue_card_continuation(std::move(env), std::move(project_id),
                                             std::move(card_id), std::move(role),
                                             std::move(prompt));
    co_return;
  }
  const std::size_t selected = std::min<std::size_t>(ready.size(), cap);
  // Lanes are on but the board shows no ready card, so the caller's card is continued as in the
  // serial case.
  if (selected == 0) {
    std::string prompt = continuation_prompt(card_id, role);
    (void)co_await enqueue_card_continuation(std::move(env), std::move(project_id),
                                             std::move(card_id), std::move(role),
                                             std::move(prompt));
    co_return;
  }
  // Five ready cards with a cap of 2 select 2 and log "lane-cap"; two ready cards with the same
  // cap log "ready-exhausted".
  const std::string_view bound_by = selected == ready.size() ? "ready-exhausted" : "lane-cap";

  std::vector<std::string> claims;
  bool claimed = false;
  for (std::size_t i = 0; i < selected; ++i) {
    const auto& card = ready[i];
    // A card is claimed only after its hop was enqueued; any other answer leaves the card as it
    // was and the loop goes on.
    if (continue_with_card(*live, project_id, card.role, card.card_id,
                           continuation_prompt(card.card_id, card.role)) !=
        ContinueAnswer::Enqueued)
      continue;
    if (!registry) continue;
    std::vector<std::string> ids{card.card_id};
    auto staked = co_await course::flip_role_cards(
        registry, project_id, std::move(ids), "doing", "turn_start",
        course::HopClearance::not_hop_driven(
            "turn-start claim (parallel fan-out): stakes a card as in progress"));
    // Set even when the flip fails, because the hop is already queued and the drain must still
    // run. Only ids the flip returned become claims that can be rolled back.
    claimed = true;
    if (staked) claims.insert(claims.end(), staked->begin(), staked->end());
  }
  if (!claimed) co_return;
  QB_INFO(kTarget, "parallel continuation: fanned out ready cards", {"project_id", project_id},
          {"bound_by", std::string(bound_by)}, {"selected", selected}, {"ready", ready.size()},
          {"lane_cap", cap}, {"lanes", selected});

  // The drain on the spot.
  auto pairs = drain::queued_hop_targets(*live, project_id);
  // Awaited before the live entry is entered, since the callback below is synchronous and cannot
  // wait for it.
  drain::ReadinessSnapshot readiness =
      co_await drain::card_dispatch_ready(env.ctx, project_id, pairs);
  auto bounds = env.bounds;
  std::vector<agents::QueuedHandoff> released;
  // A project without a live entry releases nothing, and so does an env without bounds.
  if (bounds)
    released = live->with_existing(project_id,
                                   [&](agents::ActivePipeline& e) { return bounds(e, readiness); })
                   .value_or(std::vector<agents::QueuedHandoff>{});
  std::vector<std::string> refused;
  for (const auto& card : claims) {
    const bool went = std::ranges::any_of(
        released, [&](const agents::QueuedHandoff& hop) { return hop.card_id == card; });
    // A claim is refused only if its hop was not released and readiness explicitly says false.
    // With c1 released, c2 unready and c3 absent from the map, only c2 goes back.
    auto it = readiness.card_ready.find(card);
    if (!went && it != readiness.card_ready.end() && !it->second) refused.push_back(card);
  }
  // Runs before the early return, so refused claims are undone even when no hop was released.
  co_await roll_back_refused_claims(registry, project_id, claims, std::move(refused));
  if (released.empty()) co_return;
  std::vector<drain::DrainedHop> hops(std::make_move_iterator(released.begin()),
                                      std::make_move_iterator(released.end()));
  // The detached task outlives this call, so it is given ownership of the env, the project id and
  // the hops.
  rt::spawn_detached("fan-out drain",
                     drain::spawn_drained_handoffs(std::move(env), std::move(project_id),
                                                   std::move(hops)));
}

}  // namespace qb::pipeline
