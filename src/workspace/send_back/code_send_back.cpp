/*
 * Sends review notes back to the live chat session they are meant for and reduces the result to
 * one SendBackOutcome. The session is looked up through a port and checked against the request's
 * project and agent kind before anything is sent. A port may replace the delivery; otherwise the
 * session's permission level is compared with the current one, and the notes then go out as user
 * input. Delivery errors and the permission refusal both pass through classify.
 */
#include "workspace/send_back/code_send_back.h"

#include <boost/json/object.hpp>

#include "agents/agent_state.h"
#include "agents/input/send_message.h"
#include "agents/session_settings.h"
#include "core/decision_trace/decision_trace.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace {

namespace {

// Null both when the app holds no AgentState and when the session is not in its list.
std::shared_ptr<agents::LiveSession> live_entry(const ManagedState& app,
                                                const std::string& session_id) {
  auto agents = app.get<agents::AgentState>();
  return agents ? agents->sessions->find(session_id) : nullptr;
}

// The shell's project wins when both are set; the result is empty when neither is.
std::optional<std::string> entry_project(const agents::LiveSession& entry) {
  return entry.shell_project_id ? entry.shell_project_id : entry.project_id;
}

// The order matters: the delivered flag comes first, then the error code, then the text for errors
// whose code does not settle it. Whatever matches nothing is NotSent.
SendBackOutcome classify(const agents::DeliveryResult& result) {
  if (result) return SendBackOutcome::Delivered;
  const auto& error = result.error();
  // An error with this flag set may come after the notes reached the session, so it must not be
  // reported as NotSent, which would invite a second sending.
  if (error.delivered) return SendBackOutcome::Uncertain;
  const std::string_view text = error.text;
  switch (error.code) {
    case ErrorCode::TurnInFlight:
      return SendBackOutcome::TurnInFlight;
    case ErrorCode::SessionRetired:
    case ErrorCode::SessionEnded:
      return SendBackOutcome::ChatGone;
    default:
      break;
  }
  if (text.starts_with("quillbark:turn-in-flight:")) return SendBackOutcome::TurnInFlight;
  if (text.starts_with("quillbark:session-retired:") ||
      text.starts_with("quillbark:session-ended:") || text == agents::kStdinClosedText)
    return SendBackOutcome::ChatGone;
  // Matches the form "session <id> not found", whatever the id is.
  if (text.starts_with("session ") && text.ends_with(" not found"))
    return SendBackOutcome::ChatGone;
  if (text == agents::kOneShotOutboundText) return SendBackOutcome::OneShotChat;
  return SendBackOutcome::NotSent;
}

}  // namespace

// Returns 0 when the chat can take the notes, 1 when it is absent or belongs to another project or
// folder, and 2 when its agent takes no further input. The project is checked first, so a foreign
// chat gives 1 whatever its agent. Paths are normalized on both sides, so differences in spelling
// alone need not count.
std::uint8_t send_back_target_check(const std::optional<ChatView>& view,
                                    std::string_view project_id, std::string_view project_folder) {
  if (!view || view->project_id != project_id ||
      agents::normalize_path_for_compare(view->project_path, false) !=
          agents::normalize_path_for_compare(project_folder, false))
    return 1;
  const std::string& agent = view->agent_id;
  // The first two agents are refused in any chat, the other two only in a shell chat.
  if (agent == "codex" || agent == "gemini" ||
      (view->shell && (agent == "cursor" || agent == "copilot")))
    return 2;
  return 0;
}

SendBackPort default_send_back_port(std::shared_ptr<const ManagedState> app) {
  SendBackPort port;
  // The coroutine reads app through the closure, so the port must outlive the task.
  // deliver_code_send_back keeps the port in its own frame while it waits.
  port.view_lookup = [app](std::string session_id) -> rt::Task<std::optional<ChatView>> {
    auto entry = app ? live_entry(*app, session_id) : nullptr;
    if (!entry) co_return std::nullopt;
    // A session without a project gets an empty id, which fails the target check against any
    // non-empty project id.
    co_return ChatView{entry_project(*entry).value_or(""), entry->project_path, entry->agent_id,
                       entry->shell};
  };
  return port;
}

rt::Task<SendBackOutcome> deliver_code_send_back(std::shared_ptr<const ManagedState> app,
                                                 SendBackRequest request,
                                                 std::optional<SendBackPort> port) {
  if (!port) {
    if (app) {
      port = default_send_back_port(app);
    } else {
      // Without an app no chat can be found, so the lookup gives nothing and the outcome is
      // ChatGone.
      port = SendBackPort{
          [](std::string) -> rt::Task<std::optional<ChatView>> { co_return std::nullopt; }, {}};
    }
  }
  auto looked = port->view_lookup(request.session_id);
  const std::optional<ChatView> view = co_await std::move(looked);
  switch (send_back_target_check(view, request.project_id, request.project_folder)) {
    case 1:
      co_return SendBackOutcome::ChatGone;
    case 2:
      co_return SendBackOutcome::OneShotChat;
    default:
      break;
  }
  // An override takes the place of everything below, the permission check included, but the target
  // check above still applies to it.
  if (port->delivery_override) {
    auto overridden = port->delivery_override(request.project_id, request.session_id, request.notes,
                                              request.turn_marker);
    co_return co_await std::move(overridden);
  }
  // Reached with a null app when the caller passed its own port without an override.
  auto agents = app ? app->get<agents::AgentState>() : nullptr;
  if (!agents) co_return SendBackOutcome::NotSent;

  // The session is looked up again because it may have ended during the wait. If it is gone or has
  // no recorded level, the check is skipped and the delivery call gives the outcome.
  if (auto entry = agents->sessions->find(request.session_id);
      entry && entry->spawn_permission_level) {
    const std::string spawn_level = *entry->spawn_permission_level;
    auto read =
        agents::resolve_session_permission_level(app, entry_project(*entry), entry->project_path);
    const std::string level_now = co_await std::move(read);
    // Refuses only a session started as "autonomous" whose project no longer has that level, since
    // the notes would run with more freedom than is now granted. A session started at another
    // level goes on, even if the level has since changed.
    if (spawn_level == "autonomous" && level_now != "autonomous") {
      decision_trace::record_decision_trace("workspace-send-back-level",
                                            boost::json::object{{"session_id", request.session_id},
                                                                {"decision", "refused"},
                                                                {"spawn_level", spawn_level},
                                                                {"level_now", level_now}});
      co_return classify(std::unexpected(agents::DeliveryError{std::string(kSpawnLevelRefusal)}));
    }
  }

  // The notes travel twice: as the input text and in the outbound record, beside the effect and
  // decision ids.
  agents::UserTextInput text;
  text.text = request.notes;
  agents::SendInputPayload payload{std::move(text)};
  agents::OutboundRecord outbound{request.effect_id, request.decision_id, request.notes};
  agents::InputEnv env{.app = app, .agents = agents};
  auto delivery = agents::deliver_session_input_traced(std::move(env), request.session_id,
                                                       std::move(payload), std::move(outbound));
  const agents::DeliveryResult result = co_await std::move(delivery);
  co_return classify(result);
}

}  // namespace qb::workspace
