/*
 * Carries the user's reply to a prompt of a shell session. Both entry points first rule out
 * replies they cannot accept, then take the pending request out of the registry, deliver the reply
 * and clear what the registry still holds for the prompt. Taking the request before the first wait
 * on the delivery keeps a second reply from using it meanwhile. When delivery fails, the request
 * goes back or is dropped, depending on the kind of failure and on whether the session still
 * lives.
 */
#include "agents/input/shell_prompt_answers.h"

#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/input/agent_prompt_answers.h"
#include "agents/session_settings.h"
#include "core/decision_trace/decision_trace.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

namespace {

namespace bj = boost::json;
// Goes to the agent with a deny, in place of any message in the decision.
constexpr std::string_view kShellDenied = "Denied by user.";

// After a failed delivery: the request goes back while the session lives.
DeliveryResult deliver_shell_answer(InputEnv env, const std::string& session_id,
                                    const std::string& tool_use_id, ShellRequest request,
                                    std::string error) {
  // Asked after the failure, because the session may have ended during the delivery. A live
  // session gets its request back so that the user can answer again; for an ended one the request
  // is dropped.
  if (session_live(env, session_id)) {
    put_back_shell_request(env.agents->prompts, tool_use_id, std::move(request));
    return refused(std::move(error));
  }
  return refused(ended_before_answer(error));
}

// Must run only after a delivered reply: it drops the remembered input, which a repeated allow
// without an input of its own would still need.
void finish_shell_prompt(PromptRegistry& registry, const std::string& tool_use_id) {
  (void)take_remembered_input(registry, tool_use_id);
  remove_pending_prompt(registry, tool_use_id);
  (void)settle_outstanding(registry, tool_use_id);
  registry.settled.add(tool_use_id);
  clear_pending_gates(registry, {tool_use_id});
}

// An absent text becomes JSON null, so the trace record keeps the key.
bj::value null_or(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value();
}

// Ends in a refusal on both paths, with a trace record that gives either the level or the reason.
// It runs before the pending request is taken, so the prompt stays open for the user.
rt::Task<DeliveryResult> refuse_auto_answer(InputEnv env, Target target,
                                            AskUserAnswerInput answer) {
  const auto project = target.entry->shell_project_id;
  // The level is resolved at delivery, not taken from the time the question was asked, since the
  // project may have changed in between.
  auto level =
      co_await resolve_session_permission_level(env.app, project, target.entry->project_path);
  if (level != "autonomous") {
    decision_trace::record_decision_trace(
        "gsd_ask_auto_refused_at_delivery",
        bj::object{
            {"project_id", null_or(project)}, {"session_id", target.session_id}, {"level", level}});
    co_return refused("auto answer refused: the project is no longer Autonomous");
  }
  // Only a current GSD stage question may be answered by the studio; no
  // stage chain runs questions in this build, so none qualifies.
  (void)answer;
  decision_trace::record_decision_trace("gsd_ask_auto_refused_at_delivery",
                                        bj::object{{"project_id", null_or(project)},
                                                   {"session_id", target.session_id},
                                                   {"reason", "not_a_current_gsd_stage_question"}});
  co_return refused("auto answer refused: the question is not a current GSD stage question");
}

}  // namespace

rt::Task<DeliveryResult> deliver_shell_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision) {
  // The word is checked before the request is taken, so allow_always or an unknown decision leaves
  // the prompt waiting.
  bool allow = false;
  if (decision.decision == "allow_once") {
    allow = true;
  } else if (decision.decision == "allow_always") {
    co_return refused(
        "allow_always is not available in a shell session: Quillbark stores no permission "
        "rules");
  } else if (decision.decision != "deny") {
    co_return refused("unknown permission decision: " + decision.decision);
  }
  auto& registry = env.agents->prompts;
  auto taken = take_shell_pending_request(registry, target.session_id, decision.tool_use_id,
                                          decision.request_id, ShellRequestKind::Permission);
  if (!taken) co_return refused(taken.error().message());
  const auto project = target.entry->shell_project_id;
  // Recorded before the delivery, so the choice is traced even when it does not arrive; a second
  // try after a failure adds another record.
  decision_trace::record_decision_trace("shell-permission-answered",
                                        bj::object{{"project_id", null_or(project)},
                                                   {"session_id", target.session_id},
                                                   {"request_id", decision.request_id},
                                                   {"tool_use_id", decision.tool_use_id},
                                                   {"tool", taken->tool},
                                                   {"decision", allow ? "allow" : "deny"}});
  acp::SettledPermission answer;
  if (allow) {
    std::optional<json::Value> input = decision.updated_input;
    // An input sent with the decision wins over the remembered one. If neither exists, the allow
    // goes out with an empty input. The lock ends with this block and is not held across the wait
    // below.
    if (!input) {
      std::lock_guard lock(registry.inputs_mutex);
      if (auto it = registry.inputs.find(decision.tool_use_id); it != registry.inputs.end())
        input = it->second;
    }
    answer = acp::SettledAllow{decision.request_id, decision.tool_use_id, std::move(input), false};
  } else {
    answer = acp::SettledDeny{decision.request_id, decision.tool_use_id, std::string(kShellDenied)};
  }
  acp::ClaudeInputLookup lookup = claude_input_lookup(env.agents->sessions);
  auto delivered = co_await acp::deliver_settled_permission(env.agents, target.session_id,
                                                            std::move(answer), std::move(lookup));
  // A failure other than a closed channel puts the request back without asking whether the session
  // lives, and is reported as one after the handover.
  if (!delivered && !is_closed(delivered.error())) {
    put_back_shell_request(registry, decision.tool_use_id, std::move(*taken));
    co_return failed_after_handover(delivered.error().message());
  }
  // Covers a closed channel and a delivery that reports it did not arrive. The test for an error
  // comes first because an error holds no value to read.
  if (!delivered || *delivered == acp::Delivery::NotDelivered)
    co_return deliver_shell_answer(env, target.session_id, decision.tool_use_id, std::move(*taken),
                                   std::string(kStdinClosedText));
  finish_shell_prompt(registry, decision.tool_use_id);
  co_return DeliveryResult{};
}

rt::Task<DeliveryResult> deliver_shell_question(InputEnv env, Target target,
                                                AskUserAnswerInput answer) {
  if (answer.auto_answer) co_return co_await refuse_auto_answer(env, target, answer);
  auto& registry = env.agents->prompts;
  auto taken = take_shell_pending_request(registry, target.session_id, answer.tool_use_id,
                                          answer.request_id, ShellRequestKind::Question);
  if (!taken) co_return refused(taken.error().message());
  auto written = co_await write_answer(env, target, answer);
  if (!written) {
    // An error marked as delivered is passed on as it is and the request stays taken; putting it
    // back would invite a second answer.
    if (written.error().delivered) co_return written;
    co_return deliver_shell_answer(env, target.session_id, answer.tool_use_id, std::move(*taken),
                                   written.error().text);
  }
  finish_shell_prompt(registry, answer.tool_use_id);
  co_return DeliveryResult{};
}

}  // namespace qb::agents::delivery
