// The refusals of a card's turns are counted per card: the first sends the
// same role back to the card once through the serial continuation (a retry
// that cannot be sent parks the card), the second ends "requires action"
// with texts that say what happened, and a later success on the card clears
// the count with a durable line on it.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents/orchestration/project_reads.h"
#include "agents/turn/teardown_continuation.h"
#include "agents/turn/teardown_phases.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "board/dispatcher_map.h"
#include "board/hop_stop.h"
#include "db/pool_registry.h"
#include "log/log.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";

// Gives null when the spawn has no app, so each caller tests the result before using it.
std::shared_ptr<DispatcherMap> dispatcher_of(const TurnSpawn& spawn) {
  return spawn.app ? spawn.app->get<DispatcherMap>() : nullptr;
}

}  // namespace

// The attempt count only goes into the advice text; whether the bound is reached is decided by
// refusal_retry_bound.
std::optional<events::RequiredAction> refusal_requires_action(const events::ResultSubtype& result,
                                                              std::uint32_t attempts) {
  const events::VendorOutcome& details = result.outcome;
  if (!details.code && !details.text) return std::nullopt;
  events::RequiredAction action{
      .action = "Review the prompt for this card and decide whether to send it again.",
      .target = "this card's turn",
      .resolver = events::ActionResolver::EndUser,
      .vendor_text = {},
      .advice = fmt::format(
          "This turn did not complete after {} attempt{}. It was not carried forward "
          "automatically. Review what the provider said, if anything, and reword the prompt or "
          "continue manually.",
          attempts, attempts == 1 ? "" : "s")};
  // A present but empty text is enough to get past the check above, yet it counts as no text here.
  // The resolver then stays EndUser and the vendor text is marked Unavailable, so our own wording
  // is never shown as a quotation from the provider.
  if (details.text && !details.text->empty()) {
    action.resolver = events::ActionResolver::Provider;
    action.vendor_text = {.kind = events::VendorText::Kind::Verbatim, .text = *details.text};
  } else {
    action.vendor_text = {.kind = events::VendorText::Kind::Unavailable,
                          .text = details.code == "refusal"
                                      ? "The provider's transport for this turn sends a bare "
                                        "refusal signal and no message text."
                                      : "The provider returned no text with this outcome."};
  }
  return action;
}

// Only a turn that ended in a non-retryable failure is counted. The outcome is left in
// state->teardown, as either a pending retry or a requires-action verdict, and nothing is sent
// from here. The spawn must have its project_id set.
rt::Task<void> refusal_retry_bound(const TurnSpawn* spawn, TurnState* state) {
  if (!state->turn_result ||
      state->turn_result->kind != events::ResultSubtype::Kind::NonRetryableFailure)
    co_return;
  const std::string project = *spawn->project_id;
  std::optional<std::string> card = spawn->bound_card_id;
  // A turn without a bound card is charged to the card the board gives for its role. If that
  // lookup finds none, the function returns below and nothing is counted.
  if ((!card || card->empty()) && spawn->role_id) {
    auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
    if (registry) {
      auto board = co_await course::read_course_blob(registry, project);
      if (board) card = course::course_card_lookup(*board, *spawn->role_id);
    }
  }
  auto dispatcher = dispatcher_of(*spawn);
  if (!card || card->empty() || !spawn->role_id || !dispatcher) co_return;
  const std::string id = *card;
  const auto count =
      dispatcher->with_entry(project, [&](ActivePipeline& entry) -> std::optional<std::uint32_t> {
        // Once the bound has been reached, further failures of the card are neither counted nor
        // answered with a second verdict, until refusal_retry_recovery clears the mark.
        if (entry.refusal_bound_reached.contains(id)) return std::nullopt;
        auto& n = entry.refusal_attempts[id];
        // The count stops at its maximum, since wrapping round to 0 would make the card look as if
        // it had never failed.
        if (n < UINT32_MAX) ++n;
        return n;
      });
  if (!count) co_return;
  // With a bound of 2, the first failure gives count 1 and schedules a retry, and the second gives
  // 2 and falls through to the verdict.
  if (*count < kRefusalMaxAttempts) {
    state->teardown.pending_refusal_retry = std::pair{id, *spawn->role_id};
    co_return;
  }
  // The mark is set before the verdict is built, so the bound holds even when the result has no
  // failure details and refusal_requires_action returns none.
  const std::uint32_t attempts = dispatcher->with_entry(project, [&](ActivePipeline& entry) {
    entry.refusal_bound_reached.insert(id);
    return entry.refusal_attempts[id];
  });
  state->teardown.refusal_requires_action = refusal_requires_action(*state->turn_result, attempts);
  QB_WARN(kTarget,
          "refusal-retry: bound reached -- resolving to requires-action through the one shipped "
          "arm rather than a plain park (REFUSE-03, D-244-02)",
          {"project_id", project}, {"card_id", id}, {"max_attempts", kRefusalMaxAttempts},
          {"built_requires_action", state->teardown.refusal_requires_action.has_value()});
}

// Ends the refusal episode of each card this turn finished: the count is read, the recovery line
// is written from it, and only then is the count erased.
rt::Task<void> refusal_retry_recovery(const TurnSpawn* spawn, TurnState* state) {
  auto dispatcher = dispatcher_of(*spawn);
  if (!dispatcher) co_return;
  const std::string project = *spawn->project_id;
  // Cards can appear in both the live and the teardown list. Merging them without duplicates keeps
  // a card from being handled twice.
  std::vector<std::string> done(state->live_done_cards.begin(), state->live_done_cards.end());
  for (const auto& card : state->teardown.done_cards)
    if (std::ranges::find(done, card) == done.end()) done.push_back(card);
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  for (const auto& card : done) {
    const std::uint32_t attempts =
        dispatcher
            ->with_existing(project,
                            [&](ActivePipeline& entry) {
                              // Looked up with find, since the subscript operator would add an
                              // entry for a card that never failed.
                              auto it = entry.refusal_attempts.find(card);
                              return it == entry.refusal_attempts.end() ? 0u : it->second;
                            })
            .value_or(0);
    // Covers a card that never failed as well as one whose only attempt was given back after a
    // deferred dispatch.
    if (attempts == 0) continue;
    // Without the registry only the line on the card is lost; the episode is still cleared after
    // this branch.
    if (!registry) {
      QB_WARN(kTarget,
              "refusal-retry: DbInstances not registered; NOT recording the recovery line (the "
              "episode still clears below)",
              {"project_id", project}, {"card_id", card}, {"attempts", attempts});
    } else {
      std::string id = card;
      std::string flag = "refusalRetryRecovered";
      std::string key = "refusalRetryRecoveredReason";
      std::optional<std::string> reason = fmt::format(
          "The run tried again by itself, and it worked. Failed attempts before it went through: "
          "{}.",
          attempts);
      co_await course::set_card_repair_mark(registry, project, std::move(id), std::move(flag),
                                            std::move(key), std::move(reason));
      QB_WARN(kTarget,
              "refusal-retry: a retry inside the bound succeeded -- recording the durable recovery "
              "line (D-244-01 arm B) before the episode itself is cleared below",
              {"project_id", project}, {"card_id", card}, {"attempts", attempts});
    }
    (void)dispatcher->with_existing(project, [&](ActivePipeline& entry) {
      // Both records have to go together. A count left at 1 would send the card's next failure
      // straight to the bound, and a mark left behind would make refusal_retry_bound ignore its
      // later failures.
      entry.refusal_attempts.erase(card);
      entry.refusal_bound_reached.erase(card);
      return 0;
    });
  }
}

// The total is taken from kRefusalMaxAttempts, so the prompt follows the bound if that constant
// changes.
std::string refusal_retry_prompt(std::uint32_t attempt) {
  return fmt::format(
      "Your previous attempt did not complete. This is another attempt, attempt {} of {}; "
      "continue the task on this card from where it left off.",
      attempt, kRefusalMaxAttempts);
}

// Acts on the retry refusal_retry_bound left in the state, so it has to run after it. The three
// answers end differently: dispatched leaves the count as it is, deferred lowers it by one, and
// declined parks the card.
rt::Task<void> refusal_retry_dispatch(const TurnSpawn* spawn, TurnState* state) {
  if (!state->teardown.pending_refusal_retry) co_return;
  // The request is taken out and cleared before the first suspension, so a second call finds
  // nothing to send. The pair is held by value and outlives the temporary it came from.
  auto [card, role_id] = *std::exchange(state->teardown.pending_refusal_retry, std::nullopt);
  const std::string project = *spawn->project_id;
  auto dispatcher = dispatcher_of(*spawn);
  const std::uint32_t attempt =
      dispatcher ? dispatcher
                       ->with_existing(project,
                                       [&](ActivePipeline& entry) {
                                         auto it = entry.refusal_attempts.find(card);
                                         return it == entry.refusal_attempts.end() ? 0u
                                                                                   : it->second;
                                       })
                       .value_or(0)
                 : 0;
  QB_WARN(kTarget, "refusal-retry: auto-retrying the card's unfinished turn (REFUSE-03, D-244-09 arm B)",
          {"project_id", project}, {"card_id", card}, {"role", role_id}, {"attempt", attempt},
          {"max_attempts", kRefusalMaxAttempts});
  boost::json::object payload{{"attempt", attempt},
                              {"card_id", card},
                              {"cause", "refusal_retry"},
                              {"max_attempts", kRefusalMaxAttempts}};
  // The row is written before the answer is known, so it records that a retry was tried, also when
  // the dispatch is then deferred or declined.
  co_await write_orchestration_event(spawn->app, project, role_id, LedgerEventType::AutoResume,
                                     boost::json::serialize(payload));

  auto continuation = spawn->app ? spawn->app->get<CardContinuation>() : nullptr;
  // Declined is the starting value, so a missing continuation service or an empty start function
  // leads to parking the card instead of dropping the retry silently.
  ContinuationAnswer answer = ContinuationAnswer::Declined;
  if (continuation && continuation->start) {
    std::string session = spawn->session_id;
    std::string project_id = project;
    // The card id is copied, not moved, because the deferred and declined paths below still need
    // it.
    std::string card_id = card;
    RoleId role = parse_role_id(role_id);
    std::string prompt = refusal_retry_prompt(attempt);
    answer = co_await continuation->start(spawn->app, std::move(session), std::move(project_id),
                                          std::move(card_id), std::move(role), std::move(prompt));
  }
  if (answer == ContinuationAnswer::Dispatched) co_return;
  if (answer == ContinuationAnswer::Deferred) {
    if (dispatcher)
      (void)dispatcher->with_existing(project, [&](ActivePipeline& entry) {
        // Giving the attempt back takes the count from 1 to 0, so the next failure counts as 1
        // again and still earns a retry. The entry is looked up afresh because it may have changed
        // during the wait, and the test for 0 keeps the unsigned count from wrapping to a huge
        // value.
        auto it = entry.refusal_attempts.find(card);
        if (it != entry.refusal_attempts.end() && it->second > 0) --it->second;
        return 0;
      });
    QB_INFO(kTarget,
            "refusal-retry: dispatch deferred -- another turn is still running; its own teardown "
            "re-evaluates this card's continuation (CR-01; not charged against the retry budget, "
            "not parked)",
            {"project_id", project}, {"card_id", card});
    co_return;
  }
  QB_WARN(kTarget,
          "refusal-retry: dispatch declined (Stop / provider-limit latch / blind-UI pause / an "
          "unmet dependency) -- taking the stopped-or-ask path this turn would have taken had the "
          "retry never fired (T-244-36)",
          {"project_id", project}, {"card_id", card});
  // A declined retry keeps its charge: the count stays at 1, so another failure of this card
  // reaches the bound.
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget,
            "refusal-retry: DbInstances state not registered; could not park the card after a "
            "declined retry",
            {"project_id", project}, {"card_id", card});
    co_return;
  }
  std::string reason = "Hop stopped: a bounded refusal retry could not be dispatched";
  co_await course::park_card_hop_stop(registry, project, std::move(card), std::move(reason));
}

// Not a coroutine itself: it hands on the inner task, which holds pointers into the context. The
// context must therefore stay alive until that task has finished.
rt::Task<void> refusal_dispatch_phase(TurnContext& context) {
  return refusal_retry_dispatch(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn
