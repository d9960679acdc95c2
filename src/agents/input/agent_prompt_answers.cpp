/*
 * Takes a user's permission decision or question answer to the agent session that waits for it.
 * Both deliveries settle the prompt in the shared registry first, so a repeated answer ends as a
 * quiet success before anything is written. The decision then goes through the permission gate and
 * the answer straight onto standard input. Allow rules and card changes come last, after the
 * delivery succeeded, so a failed one leaves the card as it was.
 */
#include "agents/input/agent_prompt_answers.h"

#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/claude_stdin.h"
#include "agents/input/settled_card.h"
#include "agents/turn/permissions.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

namespace {

namespace bj = boost::json;

// Claude's question tool takes a text per question: a list of chosen labels
// is handed over as one text, the labels joined with ",".
bj::value claude_answer_input(const bj::value& updated) {
  // Works on a copy and rewrites nothing but list values under "answers"; input of another shape
  // passes through unchanged.
  if (!updated.is_object()) return updated;
  bj::value out = updated;
  auto* answers = out.as_object().if_contains("answers");
  if (answers == nullptr || !answers->is_object()) return out;
  for (auto& member : answers->as_object()) {
    if (!member.value().is_array()) continue;
    std::string joined;
    // Turns false after the first text item, not after the first item, so a skipped one leaves no
    // stray comma: ["A", 3, "B"] becomes "A,B". Testing joined for emptiness would differ, since
    // ["", "B"] has to give ",B". An empty list becomes an empty text.
    bool first = true;
    for (const auto& item : member.value().as_array()) {
      if (!item.is_string()) continue;
      if (!first) joined.push_back(',');
      joined += std::string(item.as_string());
      first = false;
    }
    member.value() = bj::string(joined);
  }
  return out;
}

// Settles the prompt: out of the registry, its project's outstanding set and
// the pending gates, and into the settled list. False when it was not pending
// but was settled already (a repeated answer).
struct Settled {
  bool repeat = false;
  // The tool input kept for this prompt; left empty on a repeat.
  std::optional<json::Value> remembered;
};

// A pending prompt is erased and marked settled. An id that is in neither set is marked settled
// too and counts as a first answer. A repeat returns early and leaves the remembered input, the
// outstanding set and the gates untouched.
Settled settle_prompt(PromptRegistry& registry, const std::string& tool_use_id) {
  Settled out;
  {
    // Taking the prompt and marking it settled is one step: a second answer
    // racing this one must find it settled, never neither pending nor settled.
    std::lock_guard lock(registry.pending_mutex);
    auto it = registry.pending.find(tool_use_id);
    // Pending wins over settled: an id that was settled before but is pending again is handled as
    // a fresh prompt.
    if (it == registry.pending.end() && registry.settled.contains(tool_use_id)) {
      out.repeat = true;
      return out;
    }
    if (it != registry.pending.end()) registry.pending.erase(it);
    registry.settled.add(tool_use_id);
  }
  // The lock's scope has ended, so pending_mutex is not held during these calls.
  out.remembered = take_remembered_input(registry, tool_use_id);
  (void)settle_outstanding(registry, tool_use_id);
  clear_pending_gates(registry, {tool_use_id});
  return out;
}

}  // namespace

rt::Task<DeliveryResult> deliver_agent_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision) {
  const bool allow = decision.decision == "allow_once" || decision.decision == "allow_always";
  // Checked before the prompt is settled, so an unknown word leaves it pending and a valid
  // decision can still follow.
  if (!allow && decision.decision != "deny")
    co_return refused("unknown permission decision: " + decision.decision);
  // The tool an allow_always answer is kept for, read before the gate goes.
  std::optional<std::string> always_tool;
  if (decision.decision == "allow_always") {
    std::lock_guard lock(env.agents->prompts.gates_mutex);
    auto gate = env.agents->prompts.gates.find(decision.tool_use_id);
    // With no gate, or a gate holding another kind of event, always_tool stays empty: the answer
    // still goes out, but no rule is stored below.
    if (gate != env.agents->prompts.gates.end())
      if (const auto* ask = std::get_if<events::PermissionRequest>(&gate->second.event))
        always_tool = ask->tool;
  }
  auto settled = settle_prompt(env.agents->prompts, decision.tool_use_id);
  // Returns ahead of the delivery, so the program does not get a second answer and the card is not
  // moved twice.
  if (settled.repeat) {
    QB_INFO(kTarget,
            "agent_send_message: duplicate decision for an already-settled prompt -- benign "
            "no-op",
            {"session_id", target.session_id}, {"tool_use_id", decision.tool_use_id});
    co_return DeliveryResult{};
  }
  acp::SettledPermission answer;
  json::Value always_input;
  if (allow) {
    std::optional<json::Value> input = decision.updated_input;
    // Input changed by the user takes precedence; the remembered input fills in when the decision
    // brought none.
    if (!input) input = std::move(settled.remembered);
    // Copied now because input is moved into the answer next, while the rule is stored after the
    // delivery.
    if (input) always_input = *input;
    answer = acp::SettledAllow{decision.request_id, decision.tool_use_id, std::move(input),
                               decision.decision == "allow_always"};
  } else {
    answer = acp::SettledDeny{decision.request_id, decision.tool_use_id,
                              decision.message.value_or(std::string(kDeniedDefaultMessage))};
  }
  acp::ClaudeInputLookup lookup = claude_input_lookup(env.agents->sessions);
  auto delivered = co_await acp::deliver_settled_permission(env.agents, target.session_id,
                                                            std::move(answer), std::move(lookup));
  if (!delivered) {
    // Any error but a closed input may come after part of the answer went out, so it counts as a
    // failure after handover. A closed input falls through and is treated like NotDelivered.
    if (!is_closed(delivered.error())) co_return failed_after_handover(delivered.error().message());
  }
  // The error test has to come first: it keeps the dereference away from a result that holds no
  // value.
  if (!delivered || *delivered == acp::Delivery::NotDelivered) {
    const std::string closed(kStdinClosedText);
    if (!session_live(env, target.session_id)) co_return refused(ended_before_answer(closed));
    co_return refused(closed);
  }
  const auto project = session_project(*target.entry);
  // The rule is stored before the card is released, and needs both the tool read from the gate and
  // a project to store it under.
  if (allow && always_tool && project) {
    std::string rule_project = *project;
    co_await turn::store_allow_always_rule(env.app, std::move(rule_project),
                                           std::move(*always_tool), std::move(always_input));
  }
  if (allow) {
    co_await release_card_after_allow(env, project, target.entry->bound_card_id);
  } else if (project && target.entry->bound_card_id) {
    // A denial moves the card just when both the project and a bound card are known.
    co_await flip_card_declined(env, *project, *target.entry->bound_card_id);
  }
  co_return DeliveryResult{};
}

// Writes and sorts the failures, nothing more: settling the prompt and releasing the card are left
// to the caller, as deliver_agent_answer does.
rt::Task<DeliveryResult> write_answer(InputEnv env, Target target, AskUserAnswerInput answer) {
  auto line =
      write_claude_ask_user_answer(answer.request_id, claude_answer_input(answer.updated_input));
  auto written = co_await write_session_line(target.entry->input, std::move(line));
  if (written) co_return DeliveryResult{};
  // A closed input means the line was not handed over, so this is a refusal; other write errors
  // are reported as failures after handover.
  if (is_closed(written.error())) {
    if (!session_live(env, target.session_id))
      co_return refused(ended_before_answer(written.error().message()));
    co_return refused(written.error().message());
  }
  co_return failed_after_handover(written.error().message());
}

rt::Task<DeliveryResult> deliver_agent_answer(InputEnv env, Target target,
                                              AskUserAnswerInput answer) {
  // Refused before settling, so the question stays pending for the user.
  if (answer.auto_answer)
    co_return refused(
        "auto answer refused: only a shell GSD stage question can be answered automatically");
  auto settled = settle_prompt(env.agents->prompts, answer.tool_use_id);
  if (settled.repeat) {
    QB_INFO(kTarget,
            "agent_send_message: duplicate answer for an already-settled prompt -- benign no-op",
            {"session_id", target.session_id}, {"tool_use_id", answer.tool_use_id});
    co_return DeliveryResult{};
  }
  auto written = co_await write_answer(env, target, answer);
  // The card stays where it is when the answer did not get through.
  if (!written) co_return written;
  std::optional<std::string> project = session_project(*target.entry);
  co_await release_card_after_allow(env, std::move(project), target.entry->bound_card_id);
  co_return DeliveryResult{};
}

}  // namespace qb::agents::delivery
