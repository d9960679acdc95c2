// A decision or answer named by its prompt alone (the page lost the session,
// or the studio answers): it goes to the live session that owns the prompt,
// else settles an engine-owned hop action, at most once.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include "agents/input/delivery.h"
#include "agents/input/hop_release.h"
#include "agents/input/send_message.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

using delivery::db_of;
using delivery::kTarget;
using delivery::shared_state;

// Reads the number out of a request id such as "hop-occ-7", which gives 7. A missing prefix, no
// digits, trailing characters ("hop-occ-7x") or a number beyond 64 bits give nullopt, which
// deliver_permission_decision_inner treats as a mismatch once it has found a live hop action.
std::optional<std::uint64_t> offered_hop_occurrence(std::string_view request_id) {
  constexpr std::string_view kPrefix = "hop-occ-";
  if (!request_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = request_id.substr(kPrefix.size());
  // from_chars takes no leading plus, so one is dropped here: "hop-occ-+7" still reads as 7, while
  // "hop-occ-++7" fails on the second sign.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The error code catches missing digits and overflow; the end pointer catches text left over
  // after a valid number. Both tests are needed.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

namespace {

// Ignores case and surrounding whitespace, so " Allow_Always " counts. A word outside the list
// still settles the hop action, but its card is not released.
bool is_release_word(std::string_view word) {
  // The cast matters: isspace and tolower are undefined for negative values, which a plain char
  // can hold for bytes above 127.
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
    word.remove_suffix(1);
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "allow" || lower == "allow_always" || lower == "allow-always" ||
         lower == "grant" || lower == "approve";
}

// Serves only the log lines and the refusal text.
std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Drops the value of a successful delivery and turns any delivery error into InvalidInput, keeping
// its code and text for the caller.
Result<void> to_command_result(DeliveryResult sent) {
  if (!sent)
    return std::unexpected(
        Error(ErrorKind::InvalidInput, sent.error().code, std::move(sent.error().text)));
  return {};
}

}  // namespace

// Tries three places in order: a live session that owns the prompt, a live hop action under the
// same id, then the lists of settled ids, where a repeated answer succeeds without effect. An id
// found in none of them is NotFound.
rt::Task<Result<void>> deliver_permission_decision_inner(InputEnv env, std::string project_id,
                                                         std::string tool_use_id,
                                                         std::string request_id,
                                                         std::string decision,
                                                         std::optional<json::Value> updated_input,
                                                         std::optional<std::string> message) {
  auto& registry = env.agents->prompts;
  // The lookup hands back a copy of the owner's id and has released its lock by then, so no
  // registry lock is held across the co_await below. It leaves the pending entry in place.
  if (auto owner = pending_prompt_lookup(registry, tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_permission_decision: renderer-empty decision resolved via the "
            "pending-permission registry",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
            {"owner_session_id", *owner}, {"decision", decision},
            {"has_updated_input", updated_input.has_value()});
    SendInputPayload payload{PermissionDecisionInput{tool_use_id, request_id, decision,
                                                     std::move(updated_input), std::move(message)}};
    co_return to_command_result(
        co_await deliver_session_input_traced(env, *owner, std::move(payload)));
  }
  // Parsed for every unowned prompt, but it only counts when a hop action is found; ordinary
  // request ids simply give nullopt.
  const auto offered = offered_hop_occurrence(request_id);
  std::optional<HopAction> action;
  {
    // A unique_lock because the refusal branch must release it early, before logging and
    // returning.
    std::unique_lock lock(registry.hops_mutex);
    if (auto it = registry.hops.find(tool_use_id); it != registry.hops.end()) {
      // The answer must name the very occurrence that is live: with 5 live, "hop-occ-4" and an id
      // without a number are both refused. The action stays in the map, so a matching answer can
      // still settle it.
      if (!offered || *offered != it->second.occurrence) {
        // Copied while the lock is held, because another thread may erase the entry as soon as it
        // is released.
        const auto live = it->second.occurrence;
        lock.unlock();
        QB_WARN(kTarget,
                "deliver_permission_decision: REFUSED a stale answer for hop action -- it names "
                "a hop occurrence that is not the live one",
                {"project_id", project_id}, {"hop_action_id", tool_use_id},
                {"request_id", request_id}, {"live_occurrence", live},
                {"offered_occurrence", optional_text(offered)});
        co_return fail(
            ErrorKind::InvalidInput,
            fmt::format("answer for hop action {} names hop occurrence {}, but the "
                        "live one is {} (request {}, project {})",
                        tool_use_id, optional_text(offered), live, request_id, project_id));
      }
      // Taking the action out of the map is what makes the answer count at most once: only the
      // caller that erased it goes on to the release, and it does so on its own copy without the
      // lock.
      action = std::move(it->second);
      registry.hops.erase(it);
      // Settled before the lock goes, so a racing second answer is a no-op.
      registry.settled_hops.add(action->id);
    }
  }
  if (!action) {
    // The id joins settled_hops under the same lock that erased the action, so the loser of a race
    // finds it here. The list is bounded, so a very late duplicate can fall through to NotFound.
    if (registry.settled_hops.contains(tool_use_id)) {
      QB_INFO(kTarget,
              "deliver_permission_decision: duplicate answer for an already-settled hop action "
              "-- benign no-op",
              {"project_id", project_id}, {"hop_action_id", tool_use_id},
              {"request_id", request_id});
      co_return Result<void>{};
    }
    // Prompts settled through their session are kept in a separate list from hop actions, hence
    // the second check.
    if (registry.settled.contains(tool_use_id)) {
      QB_INFO(kTarget,
              "deliver_permission_decision: duplicate decision for an already-settled prompt -- "
              "benign no-op (first delivery already unblocked the agent)",
              {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
              {"decision", decision});
      co_return Result<void>{};
    }
    co_return fail(ErrorKind::NotFound,
                   fmt::format("no live session owns permission prompt {} (request {}, project {})",
                               tool_use_id, request_id, project_id));
  }
  // The gate goes for any decision, a refusal included. It is cleared after hops_mutex is
  // released, since clearing takes other locks and calls the notifier.
  clear_pending_gates(registry, {action->id});
  QB_INFO(kTarget,
          "deliver_permission_decision: settled an engine-owned hop action (the provider session "
          "that produced it is long gone)",
          {"project_id", project_id}, {"hop_action_id", action->id}, {"request_id", request_id},
          {"card_id", action->card_id.value_or("-")}, {"occurrence", action->occurrence},
          {"decision", decision});
  // A hop action without a card has nothing to release, so even an approving word ends here with
  // the action settled.
  if (is_release_word(decision) && action->card_id) {
    // The action is already out of the map, so a second answer cannot start another release while
    // this one is suspended.
    if (auto db = db_of(env)) {
      co_await hop_release(db, action->project_id, *action->card_id);
    } else {
      QB_WARN(kTarget,
              "hop release: the SQL plug-in state is not registered; the card stays parked",
              {"project_id", action->project_id}, {"card_id", *action->card_id});
    }
  }
  co_return Result<void>{};
}

// Command entry point: builds the environment from the app and agent state and moves the arguments
// on. The inner coroutine takes them by value, so they live in its own frame while it is
// suspended.
rt::Task<Result<void>> deliver_permission_decision(cmd::State<AgentState> agents,
                                                   cmd::AppHandle app, std::string project_id,
                                                   std::string tool_use_id, std::string request_id,
                                                   std::string decision,
                                                   std::optional<json::Value> updated_input,
                                                   std::optional<std::string> message) {
  InputEnv env{shared_state(app), agents.shared()};
  co_return co_await deliver_permission_decision_inner(
      std::move(env), std::move(project_id), std::move(tool_use_id), std::move(request_id),
      std::move(decision), std::move(updated_input), std::move(message));
}

// Like the permission path but without the hop step: an id that belongs only to a hop action ends
// as NotFound here.
rt::Task<Result<void>> deliver_ask_user_answer_inner(InputEnv env, std::string project_id,
                                                     std::string tool_use_id,
                                                     std::string request_id,
                                                     json::Value updated_input, bool auto_answer) {
  auto& registry = env.agents->prompts;
  if (auto owner = pending_prompt_lookup(registry, tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_ask_user_answer: renderer-empty answer resolved via the pending-permission "
            "registry",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
            {"owner_session_id", *owner});
    SendInputPayload payload{
        AskUserAnswerInput{tool_use_id, request_id, std::move(updated_input), auto_answer}};
    co_return to_command_result(
        co_await deliver_session_input_traced(env, *owner, std::move(payload)));
  }
  // Asked only after the owner lookup, so a prompt that is pending again under the same id is
  // delivered rather than taken for a duplicate.
  if (registry.settled.contains(tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_ask_user_answer: duplicate answer for an already-settled prompt -- benign "
            "no-op (first answer already unblocked the agent)",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id});
    co_return Result<void>{};
  }
  co_return fail(ErrorKind::NotFound,
                 fmt::format("no live session owns AskUserQuestion prompt {} (request {}, project "
                             "{})",
                             tool_use_id, request_id, project_id));
}

// An absent auto_answer counts as false.
rt::Task<Result<void>> deliver_ask_user_answer(cmd::State<AgentState> agents, cmd::AppHandle app,
                                               std::string project_id, std::string tool_use_id,
                                               std::string request_id, json::Value updated_input,
                                               std::optional<bool> auto_answer) {
  InputEnv env{shared_state(app), agents.shared()};
  co_return co_await deliver_ask_user_answer_inner(
      std::move(env), std::move(project_id), std::move(tool_use_id), std::move(request_id),
      std::move(updated_input), auto_answer.value_or(false));
}

}  // namespace qb::agents
