#pragma once
// Input into a running agent session: the front end's agent_send_message and
// the same operation for the studio's own callers (permission decisions,
// question answers, the message router). The session is found in the live
// registry (a decision or answer by the prompt's owner first), checked
// against the engine mode, and the payload is delivered by kind: a typed
// message on Claude's standard input or by a re-spawn with resume, a decision
// or answer to the waiting prompt, exactly once.
//
//   auto sent = co_await deliver_session_input_traced(env, session_id, payload);
//   if (!sent) show(sent.error().text);

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "agents/input/session_input.h"
#include "core/command/args.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event_json.h"
#include "core/managed_state.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// The sentences of the coded refusals; each goes out with its code.
inline constexpr std::string_view kSessionRetiredText =
    "this chat was started in the other mode and has ended; send the message again to continue "
    "it in a fresh session";
inline constexpr std::string_view kSessionEndedText =
    "the session of this chat has ended, so the message was not sent to it; send it again to "
    "continue in a new session";
inline constexpr std::string_view kTurnInFlightText =
    "a turn is still running on this session, retry when it finishes";
inline constexpr std::string_view kEngineOffDeliveryText =
    "the orchestration engine is off (shell mode)";
inline constexpr std::string_view kStdinClosedText = "session stdin closed";
inline constexpr std::string_view kDeniedDefaultMessage = "User denied via Quillbark.";

// A failed delivery: the sentence, whether the input had already been handed
// to the agent program when it failed, and the refusal's code.
struct DeliveryError {
  std::string text;
  bool delivered = false;
  ErrorCode code = ErrorCode::None;
};
using DeliveryResult = std::expected<void, DeliveryError>;

// A prompt still waiting for the user, as the front end lists it.
struct PendingGateRow {
  std::string tool_use_id;
  std::optional<std::string> project_id;
  std::string session_id;
  std::uint64_t opened_at_ms = 0;
  events::AgentEvent event;
};
QB_JSON_RECORD(PendingGateRow, field("toolUseId", &PendingGateRow::tool_use_id),
               field("projectId", &PendingGateRow::project_id),
               field("sessionId", &PendingGateRow::session_id),
               field("openedAtMs", &PendingGateRow::opened_at_ms),
               field("event", &PendingGateRow::event))

inline constexpr std::string_view kOneShotOutboundText =
    "a one-shot session takes no outbound record";
inline constexpr std::string_view kOutboundMessageName = "quillbark-outbound-message";

// What ties a decided message to the workspace effect that sends it.
struct OutboundRecord {
  std::string effect_id;
  std::string decision_id;
  std::string text;
};

struct InputEnv {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<AgentState> agents;
};

// The resolution and the delivery for the payload's kind.
// An outbound record goes with a user text only. A caller that already holds
// an engine ticket passes it as `held`, and no second one is taken: a second
// take would wait behind a pending switch that itself waits for the first.
rt::Task<DeliveryResult> deliver_session_input(InputEnv env, std::string session_id,
                                               SendInputPayload payload,
                                               std::optional<OutboundRecord> outbound = {},
                                               const EngineTicket* held = nullptr);
// The same, followed by the "user-send" trace for a user text.
rt::Task<DeliveryResult> deliver_session_input_traced(InputEnv env, std::string session_id,
                                                      SendInputPayload payload,
                                                      std::optional<OutboundRecord> outbound = {},
                                                      const EngineTicket* held = nullptr);

// The trace's "reason" for a refusal.
std::string_view user_send_reason(const DeliveryError& error);
// The first non-blank line, trimmed, cut to 120 characters.
std::optional<std::string> first_line_label(std::string_view text);

enum class RetireOutcome { RetiredNow, PresentNotRetired, Absent };
RetireOutcome retire_session_if_idle(AgentState& agents, const std::string& session_id);

// Commands.
rt::Task<Result<void>> agent_send_message(cmd::State<AgentState> agents, cmd::AppHandle app,
                                          std::string session_id, SendInputPayload input);
rt::Task<Result<void>> deliver_permission_decision(cmd::State<AgentState> agents,
                                                   cmd::AppHandle app, std::string project_id,
                                                   std::string tool_use_id, std::string request_id,
                                                   std::string decision,
                                                   std::optional<json::Value> updated_input,
                                                   std::optional<std::string> message);
rt::Task<Result<void>> deliver_ask_user_answer(cmd::State<AgentState> agents, cmd::AppHandle app,
                                               std::string project_id, std::string tool_use_id,
                                               std::string request_id, json::Value updated_input,
                                               std::optional<bool> auto_answer);
rt::Task<Result<std::vector<PendingGateRow>>> list_pending_permission_gates(
    cmd::State<AgentState> agents, std::optional<std::string> project_id);
rt::Task<Result<bool>> project_has_live_session(cmd::State<AgentState> agents,
                                                std::string project_id);

// The studio's own entries, with the managed state in place of the command handle.
rt::Task<Result<void>> deliver_permission_decision_inner(InputEnv env, std::string project_id,
                                                         std::string tool_use_id,
                                                         std::string request_id,
                                                         std::string decision,
                                                         std::optional<json::Value> updated_input,
                                                         std::optional<std::string> message);
rt::Task<Result<void>> deliver_ask_user_answer_inner(InputEnv env, std::string project_id,
                                                     std::string tool_use_id,
                                                     std::string request_id,
                                                     json::Value updated_input, bool auto_answer);
// The prompts still waiting, of one project or of all, oldest first.
std::vector<PendingGateRow> pending_gate_rows(AgentState& agents,
                                              const std::optional<std::string>& project_id);
bool project_has_live_session_inner(const AgentState& agents, std::string_view project_id);

// "hop-occ-<n>" offers occurrence n: an optional "+", digits, nothing else, within 64 bits.
std::optional<std::uint64_t> offered_hop_occurrence(std::string_view request_id);

}  // namespace qb::agents
