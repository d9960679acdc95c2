/*
 * Puts a user's text on the standard input of a running Claude session. The session's busy flag is
 * claimed first, then the checkpoint is made, an outbound message is announced if there is one,
 * and the line is written. Failures known to come before the handover give the flag back; after a
 * successful write it stays set for the turn that now runs. A write that broke off midway leads to
 * cancelling the turn.
 */
#include "agents/input/live_stdin_delivery.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "agents/claude_stdin.h"
#include "agents/session_handoff.h"
#include "agents/turn_cancel.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/agent_event_json.h"
#include "history/checkpoint/checkpoint_before_turn.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

namespace {

// The decided message's record goes into the chat's own event stream ahead
// of the message, and into the decision trace.
void announce_outbound(const LiveSession& entry, const std::string& session_id,
                       const OutboundRecord& record) {
  events::SystemEvent event{std::string(kOutboundMessageName),
                            boost::json::object{{"effectId", record.effect_id},
                                                {"decisionId", record.decision_id},
                                                {"text", record.text}}};
  // A session without a channel skips the event but still gets its trace entry.
  if (entry.channel) entry.channel->send_json(events::agent_event_to_json(event));
  decision_trace::record_decision_trace("workspace-outbound-message",
                                        boost::json::object{{"session_id", session_id},
                                                            {"effect_id", record.effect_id},
                                                            {"decision_id", record.decision_id}});
}

// Takes its arguments by value because it goes on after the caller has returned; the outcome of
// the cancel is dropped.
rt::Task<void> cancel_turn_detached(std::shared_ptr<AgentState> agents, std::string session_id) {
  (void)co_await cancel_role_turn(std::move(agents), std::move(session_id));
}

}  // namespace

rt::Task<DeliveryResult> deliver_claude_text(InputEnv env, Target target, UserTextInput text) {
  auto& entry = *target.entry;
  bool expected = false;
  // Test and claim are one atomic step, so of two sends racing here one gets the turn and the
  // other is refused.
  if (!entry.busy->compare_exchange_strong(expected, true))
    co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
  // Taken before text.text is moved into the message further down.
  const auto label = first_line_label(text.text);
  std::optional<std::string> checkpoint_project = session_project(entry);
  std::filesystem::path folder = entry.project_path;
  std::string turn_label = label.value_or("");
  auto made = co_await time_machine::checkpoint_before_turn(
      std::move(checkpoint_project), std::move(folder), target.session_id, std::move(turn_label));
  if (!made) {
    // Without this the session would refuse later messages as if a turn were running.
    entry.busy->store(false);
    co_return refused(made.error());
  }
  std::vector<ClaudeImageBlock> images;
  for (auto& image : text.images)
    images.push_back(ClaudeImageBlock{std::move(image.media_type), std::move(image.data)});
  auto line = claude_stdin_line(user_message(std::move(text.text), std::move(images)));
  if (target.outbound) {
    // The pipe is checked before the announcement, so the chat does not show a message for an
    // input already known to be closed. The lock is released again before the write, which
    // therefore makes its own check.
    bool open = false;
    {
      auto guard = co_await entry.input->mutex.lock();
      open = entry.input->pipe && entry.input->pipe->is_open();
    }
    if (!open) {
      entry.busy->store(false);
      if (!session_live(env, target.session_id))
        co_return refused(ended_before_answer(kStdinClosedText));
      co_return refused(std::string(kStdinClosedText));
    }
    announce_outbound(entry, target.session_id, *target.outbound);
  }
  auto written = co_await write_session_line(entry.input, std::move(line));
  if (written) co_return DeliveryResult{};
  const std::string error = written.error().message();
  // Nothing was handed over, so the turn is given back and the result is a refusal.
  if (is_closed(written.error())) {
    entry.busy->store(false);
    if (!session_live(env, target.session_id)) co_return refused(ended_before_answer(error));
    co_return refused(error);
  }
  // The message may have reached the agent in part: its turn is ended rather
  // than left waiting on a line that never completes.
  rt::spawn_detached("cancel role turn after a failed write",
                     cancel_turn_detached(env.agents, target.session_id));
  // Both results count as after handover and differ in wording only. The busy flag is not cleared
  // here, as the cancel is still under way.
  if (!session_live(env, target.session_id))
    co_return failed_after_handover(ended_before_answer(error));
  co_return failed_after_handover(error);
}

}  // namespace qb::agents::delivery
