/*
 * Keeps a project's board moving by queuing the next card's hop and draining the queue on the
 * spot. Control enters through the registered callback, which first ends the turn that asked, or
 * through advance_to_next_card, which picks a card itself; both meet in enqueue_card_continuation.
 * There the hop is queued, its card claimed as "doing", the queue drained, and claims of refused
 * hops returned to "up-next". The shared state is the project's entry in the dispatcher map,
 * reached through short callbacks, and the board in the database. The order matters: a claim must
 * be settled before the caller hears the outcome.
 */
#include "pipeline/card_continuation.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "board/card_flip.h"
#include "board/card_pickers.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/verdict_unpark.h"
#include "board/hop_clearance.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/loop_state.h"
#include "pipeline/lock_order.h"
#include "pipeline/turn_end.h"
#include "util/rt/task.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kDispatcherTarget = "quillbark_lib::commands::agents::dispatcher";
constexpr std::string_view kContinuationTarget = "quillbark_lib::commands::agents::continuation";

// The hop starts at depth 0, so it does not carry on the depth of any earlier hop.
agents::QueuedHandoff continuation_hop(const RoleId& role, const std::optional<std::string>& card,
                                       std::string message) {
  agents::QueuedHandoff hop;
  hop.target_role = RecordRole{role};
  hop.trigger_rule_id = HandoffRuleId::SmallAuto;
  hop.message = std::move(message);
  hop.card_id = card;
  hop.depth = 0;
  hop.enqueued_at = std::chrono::system_clock::now();
  return hop;
}

}  // namespace

// Works on the overlap of the two lists: a refused card that was not claimed by this caller is
// left as it stands on the board, and a claimed card that was not refused keeps its claim. An
// empty overlap ends without touching the database or the log.
rt::Task<void> roll_back_refused_claims(std::shared_ptr<const db::PoolRegistry> registry,
                                        std::string project_id, std::vector<std::string> claims,
                                        std::vector<std::string> refused_cards) {
  std::vector<std::string> refused;
  for (const auto& card : claims)
    if (std::ranges::find(refused_cards, card) != refused_cards.end()) refused.push_back(card);
  if (refused.empty()) co_return;
  std::size_t reclaimed = 0;
  if (registry) {
    std::vector<std::string> ids = refused;
    auto moved = co_await course::flip_role_cards(
        registry, project_id, std::move(ids), "up-next", "dispatch-refused",
        course::HopClearance::not_hop_driven(
            "claim rollback: returns a refused dispatch claim to up-next"));
    // A missing registry and a failed flip both leave the count at 0, so they end in the warning
    // below, as a partial rollback does: with two cards refused and one returned, 1 < 2 warns.
    if (moved) reclaimed = moved->size();
  }
  if (reclaimed < refused.size()) {
    QB_WARN(kContinuationTarget,
            "continuation: could NOT return every refused dispatch claim to up-next; a card is "
            "left `doing` with no owner. Surfacing it rather than leaving the operator with a "
            "silent wedge (175-06 R-b)",
            {"project_id", project_id}, {"refused", refused.size()}, {"reclaimed", reclaimed});
    co_return;
  }
  QB_INFO(kContinuationTarget,
          "continuation: the drain refused these hops, so their dispatch-time `doing` claims were "
          "returned to up-next (no ownerless claim survives a refusal)",
          {"project_id", project_id}, {"reclaimed", reclaimed});
}

// Decides and queues within a single with_entry call, so the checks and the push see the same
// entry. The order of the checks sets the answer: the three stop conditions come before the
// running-turn check, so a project that is cancelling while a turn still runs answers Refused, not
// Deferred. Only the last step changes the queue.
ContinueAnswer continue_with_card(agents::DispatcherMap& live, const std::string& project_id,
                                  const RoleId& role, const std::optional<std::string>& card_id,
                                  std::string message) {
  const std::string role_text(role.text());
  const std::string card = card_id.value_or("");
  return live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    if (e.cancelling) {
      QB_INFO(kDispatcherTarget,
              "continue_with_card: pipeline is cancelling (Stop) — NOT enqueuing a continuation "
              "(CDC-04)",
              {"project_id", project_id}, {"role", role_text}, {"card_id", card});
      return ContinueAnswer::Refused;
    }
    if (e.provider_limit_latch) {
      QB_INFO(kDispatcherTarget,
              "continue_with_card: provider-limit latch is set — NOT enqueuing a continuation "
              "(LIMIT-LATCH-01)",
              {"project_id", project_id}, {"role", role_text}, {"card_id", card});
      return ContinueAnswer::Refused;
    }
    if (e.blind_ui_pause) {
      QB_INFO(kDispatcherTarget,
              "continue_with_card: a blind-UI pause is armed — NOT enqueuing a continuation "
              "(BLIND-01 defence in depth; the routed admission choke and the drain are the gate)",
              {"project_id", project_id}, {"role", role_text}, {"card_id", card});
      return ContinueAnswer::Refused;
    }
    // Deferred leaves nothing behind: neither the card nor the message is stored, so the
    // continuation has to be asked for again once the running turns are gone.
    if (!e.turns.empty()) {
      QB_INFO(kDispatcherTarget,
              "continue_with_card: a turn is still running — deferring continuation to its "
              "teardown",
              {"project_id", project_id}, {"role", role_text}, {"card_id", card},
              {"running", e.turns.size()});
      return ContinueAnswer::Deferred;
    }
    // Both card and role must match, so the same card may still be queued for another role. The
    // queued hop keeps its own message and the new one is dropped. The answer is Enqueued all the
    // same, which lets the caller go on to its drain. Without a card id there is nothing to
    // compare, and a hop is queued each time.
    if (card_id && std::ranges::any_of(e.queue, [&](const agents::QueuedHandoff& hop) {
          return hop.card_id == card_id && static_cast<const RoleId&>(hop.target_role) == role;
        })) {
      QB_INFO(kDispatcherTarget,
              "continue_with_card: an equivalent hop for this (role, card) is ALREADY queued — "
              "not enqueuing a duplicate (175-06 R-b); the queued hop is re-adjudicated by the "
              "caller's redrain",
              {"project_id", project_id}, {"role", role_text}, {"card_id", card});
      return ContinueAnswer::Enqueued;
    }
    e.queue.push_back(continuation_hop(role, card_id, std::move(message)));
    QB_INFO(kDispatcherTarget,
            "continue_with_card: enqueued continuation for the next ready card's role (CDC-01)",
            {"project_id", project_id}, {"role", role_text}, {"card_id", card});
    return ContinueAnswer::Enqueued;
  });
}

// Runs in a fixed order: queue the hop, claim the card, take a readiness snapshot, let the bounds
// release hops, roll back refused claims, then start what was released. The drain covers the
// project's whole queue, so hops of other cards may start here too, while the answer speaks only
// of card_id. Declined means this card's hop will not run from here; Deferred means a turn was
// still running and nothing was queued or claimed.
rt::Task<agents::turn::ContinuationAnswer> enqueue_card_continuation(drain::DrainEnv env,
                                                                     std::string project_id,
                                                                     std::string card_id,
                                                                     RoleId role,
                                                                     std::string prompt) {
  using agents::turn::ContinuationAnswer;
  auto live = env.ctx.services.live;
  if (!live) co_return ContinuationAnswer::Declined;
  const ContinueAnswer queued =
      continue_with_card(*live, project_id, role, card_id, std::move(prompt));
  if (queued == ContinueAnswer::Refused) co_return ContinuationAnswer::Declined;
  if (queued == ContinueAnswer::Deferred) co_return ContinuationAnswer::Deferred;
  const std::string role_text(role.text());
  QB_INFO(kContinuationTarget, "continuation: enqueued next ready board card",
          {"project_id", project_id}, {"card_id", card_id}, {"role", role_text});

  auto registry = env.ctx.app ? env.ctx.app->get<db::PoolRegistry>() : nullptr;
  std::vector<std::string> claims;
  // Without the registry there is no claim, but the hop is queued already, so the drain still
  // runs; the rollback then finds an empty claim list and does nothing.
  if (!registry) {
    QB_WARN(kContinuationTarget,
            "continuation: DbInstances state not registered; could not establish dispatch-time "
            "self-latch (downstream marker/fallback remains the backstop)",
            {"project_id", project_id}, {"card_id", card_id});
  } else {
    std::vector<std::string> ids{card_id};
    auto staked = co_await course::flip_role_cards(
        registry, project_id, std::move(ids), "doing", "turn_start",
        course::HopClearance::not_hop_driven(
            "turn-start claim (serial continuation): stakes a card as in progress"));
    // A failed flip leaves the claims empty and does not stop the continuation. Only cards the
    // flip reports can be rolled back later.
    if (staked) claims = std::move(*staked);
  }

  // The drain on the spot: the queued targets' readiness, the bounds, the
  // rollback of refused claims, then the released hops started detached.
  auto pairs = drain::queued_hop_targets(*live, project_id);
  // Readiness is awaited before the entry is entered again, because the bounds run inside a plain
  // callback that cannot suspend. They therefore judge by this snapshot, not by the board at that
  // instant.
  drain::ReadinessSnapshot readiness =
      co_await drain::card_dispatch_ready(env.ctx, project_id, pairs);
  // If the project's entry has gone in the meantime, nothing is released.
  std::vector<agents::QueuedHandoff> released =
      live->with_existing(project_id,
                          [&](agents::ActivePipeline& e) { return env.bounds(e, readiness); })
          .value_or(std::vector<agents::QueuedHandoff>{});
  // A hop held because its card is not ready, or because its card's review
  // leg is latched until an operator acts, is refused: nothing will release
  // it on its own. A hop held for any other reason (a free lane) waits.
  const std::set<std::string> latched =
      live->with_existing(project_id, [](agents::ActivePipeline& e) { return e.verification_held; })
          .value_or(std::set<std::string>{});
  // Release wins over everything else: a released card is not refused, even when it is latched.
  // Otherwise it takes an explicit "not ready" in the snapshot or a latch. A card the snapshot
  // does not mention, and that is not latched, counts as waiting.
  const auto refused_here = [&](const std::string& card) {
    if (std::ranges::any_of(released,
                            [&](const agents::QueuedHandoff& hop) { return hop.card_id == card; }))
      return false;
    auto ready = readiness.card_ready.find(card);
    return (ready != readiness.card_ready.end() && !ready->second) || latched.contains(card);
  };
  std::vector<std::string> refused;
  // Only claimed cards are tested here, so a refused hop of another card does not have that card's
  // status changed.
  for (const auto& card : claims)
    if (refused_here(card)) refused.push_back(card);
  // The rollback is awaited before any released hop starts and before the answer, so a caller told
  // "declined" does not race with a claim still being undone.
  co_await roll_back_refused_claims(registry, project_id, claims, refused);
  // Nothing starts the card's own refused hop, so it leaves the queue again
  // and the caller hears "declined".
  const bool own_held = refused_here(card_id);
  // Tested apart from the claims, since the card's hop can be refused even when its claim was
  // never made. Matching on card and role leaves hops for other cards, and for this card under
  // another role, in the queue.
  if (own_held)
    (void)live->with_existing(project_id, [&](agents::ActivePipeline& e) {
      return std::erase_if(e.queue, [&](const agents::QueuedHandoff& hop) {
        return hop.card_id == card_id && static_cast<const RoleId&>(hop.target_role) == role;
      });
    });
  // The released hops run detached, so the caller gets its answer without waiting for their turns.
  // env is given up here, which is why this is its last use.
  if (!released.empty()) {
    std::vector<drain::DrainedHop> hops(std::make_move_iterator(released.begin()),
                                        std::make_move_iterator(released.end()));
    rt::spawn_detached("continuation drain",
                       drain::spawn_drained_handoffs(std::move(env), project_id, std::move(hops)));
  }
  // Dispatched also covers a hop that is still queued and waiting, for example for a free lane; it
  // does not promise that the turn has started.
  co_return own_held ? ContinuationAnswer::Declined : ContinuationAnswer::Dispatched;
}

// Takes the asking turn out of the live pipeline first and only then queues the card, because
// continue_with_card defers while any turn is listed. Another turn still running in the project
// gives Deferred even after the asking one has left.
rt::Task<agents::turn::ContinuationAnswer> continue_after_turn(drain::DrainEnv env,
                                                               std::string session_id,
                                                               std::string project_id,
                                                               std::string card_id, RoleId role,
                                                               std::string prompt) {
  // With either service absent the turn cannot be ended here, and the step is skipped. Without the
  // live map the enqueue below then declines by itself.
  if (env.ctx.services.live && env.ctx.services.coordinator) {
    drain::DrainEnv end_env = env;
    // Kept for the warning, since session_id is moved into the call on the next line.
    const std::string asking = session_id;
    TurnEndOutcome ended = co_await end_cancelled_turn(std::move(end_env), std::move(session_id));
    // Still counted as running, the asking turn would defer to itself and
    // nothing would ever come back to its card: decline, so the card is
    // parked where the user sees it.
    if (ended.rejected) {
      QB_WARN(kContinuationTarget,
              "continuation: the asking turn could not leave the live pipeline; declining the "
              "continuation rather than deferring it to the asking turn itself",
              {"project_id", project_id}, {"session_id", asking}, {"card_id", card_id},
              {"error", *ended.rejected});
      co_return agents::turn::ContinuationAnswer::Declined;
    }
    // Hops that waited on the asking turn left the queue with it: start them,
    // or nothing ever would.
    if (!ended.released.empty()) {
      // Copied rather than moved: env is still needed for the card's own continuation below.
      drain::DrainEnv released_env = env;
      rt::spawn_detached("turn end drain",
                         drain::spawn_drained_handoffs(std::move(released_env),
                                                       ended.project_id.value_or(project_id),
                                                       std::move(ended.released)));
    }
  }
  co_return co_await enqueue_card_continuation(std::move(env), std::move(project_id),
                                               std::move(card_id), std::move(role),
                                               std::move(prompt));
}

// Stores the callback through which a turn can ask for its card to be continued.
void register_card_continuation(ManagedState& state, std::shared_ptr<agents::AgentState> agents) {
  auto continuation = std::make_shared<agents::turn::CardContinuation>();
  // Held weakly so that the stored callback does not keep the agent state alive. The pointer is
  // locked anew on each call and may be null by then; default_drain_env receives it either way.
  std::weak_ptr<agents::AgentState> weak = agents;
  continuation->start = [weak](std::shared_ptr<const ManagedState> app, std::string session_id,
                               std::string project_id, std::string card_id, RoleId role,
                               std::string prompt) -> rt::Task<agents::turn::ContinuationAnswer> {
    // The lambda is not a coroutine itself. It moves its arguments into the task it returns, so
    // the task does not depend on the lambda's capture.
    return continue_after_turn(drain::default_drain_env(std::move(app), weak.lock()),
                               std::move(session_id), std::move(project_id), std::move(card_id),
                               std::move(role), std::move(prompt));
  };
  state.put(continuation);
}

// A project without an entry counts as idle. Hops waiting in the queue are not looked at, so
// "idle" means no running turn and no gated hop, not an empty queue.
bool pipeline_idle(agents::DispatcherMap& live, const std::string& project_id) {
  return live
      .with_existing(project_id,
                     [](agents::ActivePipeline& e) {
                       ShortLockScope rank;
                       return e.turns.empty() && e.gated_hops.empty();
                     })
      .value_or(true);
}

// Tries the kinds in order of preference: a ready card, then one in progress, then one in review.
// The last field tells whether the board holds any card at all. A board whose only card fits none
// of the three gives Nothing with true; a board that is empty or cannot be parsed gives Nothing
// with false.
CardPick pick_next_card(std::string_view board_text) {
  if (auto ready = course::first_ready_card(board_text))
    return {CardPickKind::Dispatchable, std::move(*ready), true};
  if (auto doing = course::first_card_with_status(board_text, course::kStatusDoing))
    return {CardPickKind::Wedged, std::move(*doing), true};
  if (auto review = course::first_card_with_status(board_text, course::kStatusReview))
    return {CardPickKind::InReview, std::move(*review), true};
  bool any = false;
  if (auto board = course::parse_course_cards(board_text))
    any = std::ranges::any_of(*board, [](const course::CoursePhase& p) { return !p.cards.empty(); });
  return {CardPickKind::Nothing, std::nullopt, any};
}

// Returns true only when the continuation answered Dispatched. Declined and Deferred, a closed
// gate, a failed read and a board with nothing to start all give false, and the caller cannot tell
// them apart except through the log.
rt::Task<bool> advance_to_next_card(drain::DrainEnv env, std::string project_id,
                                    std::string prompt) {
  auto live = env.ctx.services.live;
  if (!live) co_return false;
  const bool idle = pipeline_idle(*live, project_id);
  const bool held = escalation_hold_armed(*live, project_id);
  if (!idle || held) {
    QB_INFO(kDispatcherTarget, "advance: continuation declined before selecting a card",
            {"project_id", project_id},
            {"skip_reason", held ? "escalation-held" : "hop-just-released"});
    co_return false;
  }
  auto registry = env.ctx.app ? env.ctx.app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kDispatcherTarget,
            "advance: the SQL plug-in state is not registered; skipping continuation (D-15)",
            {"project_id", project_id});
    co_return false;
  }
  // Must come before the read, so that cards it frees are already visible to the pick. Its result
  // is not examined; the pick then works with whatever the board holds.
  co_await course::unpark_verdict_blocked(registry, project_id);
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) {
    QB_WARN(kDispatcherTarget, "advance: course read failed; skipping continuation (D-15)",
            {"project_id", project_id}, {"error", board.error().message()});
    co_return false;
  }
  CardPick pick = pick_next_card(*board);
  switch (pick.kind) {
    case CardPickKind::Dispatchable: {
      // Asked before the card is queued or claimed, so stopping here leaves nothing to undo. Only
      // a fresh card passes this check; the branch for a card in progress has its own limit.
      if (co_await drain::spend_ceiling_early_arm(env.ctx, project_id)) co_return false;
      auto answer = co_await enqueue_card_continuation(env, project_id, pick.card->card_id,
                                                       pick.card->role, std::move(prompt));
      co_return answer == agents::turn::ContinuationAnswer::Dispatched;
    }
    // The idle check above found no running turn, so a card still marked "doing" has nobody
    // working on it and is taken up again.
    case CardPickKind::Wedged: {
      const std::string card = pick.card->card_id;
      // A missing entry means no recorded cap, so the card may go on.
      const bool capped = live->with_existing(project_id, [&](agents::ActivePipeline& e) {
                                ShortLockScope rank;
                                return e.blocked_streak_capped_cards.contains(card);
                              })
                              .value_or(false);
      if (capped) {
        QB_WARN(kDispatcherTarget,
                "advance: wedged card is at its blocked-streak cap -> not Resume-dispatching from "
                "the one-shot kick (KV7-2)",
                {"project_id", project_id}, {"card_id", card});
        co_return false;
      }
      // The card in progress goes on through the same serial continuation.
      auto answer =
          co_await enqueue_card_continuation(env, project_id, card, pick.card->role, std::move(prompt));
      co_return answer == agents::turn::ContinuationAnswer::Dispatched;
    }
    // A card in review is not started from here; both kinds end in the same log line and false.
    case CardPickKind::InReview:
    case CardPickKind::Nothing:
      break;
  }
  QB_INFO(kDispatcherTarget,
          "advance: the board has no dispatchable card (blocked / settle / needs-you); the "
          "caller's fallback path decides what happens next",
          {"project_id", project_id});
  co_return false;
}

}  // namespace qb::pipeline
