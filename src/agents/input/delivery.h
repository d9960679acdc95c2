#pragma once
// What the deliveries of a session's input share: the session they go to,
// how they refuse or fail, and the line written to the session's standard
// input.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/acp/permission_gate.h"
#include "agents/input/send_message.h"
#include "agents/live_sessions.h"
#include "db/pool_registry.h"

namespace qb::agents::delivery {

inline constexpr std::string_view kTarget = "quillbark_lib::commands::agents::send_message";

// The session a payload goes to, as resolved.
struct Target {
  std::string session_id;
  std::shared_ptr<LiveSession> entry;
  bool first_send = false;
  std::optional<OutboundRecord> outbound{};
};

// A refusal: nothing was handed to the agent program.
DeliveryResult refused(std::string text);
DeliveryResult refused(ErrorCode code, std::string_view sentence);
DeliveryResult refused(const Error& error);
// A failure after the input was handed to the agent program.
DeliveryResult failed_after_handover(std::string text);

std::shared_ptr<const ManagedState> shared_state(const cmd::AppHandle& app);
std::shared_ptr<const db::PoolRegistry> db_of(const InputEnv& env);
bool session_live(const InputEnv& env, std::string_view session_id);
// The roster project of a shell session, else its project.
std::optional<std::string> session_project(const LiveSession& entry);

std::string ended_before_answer(std::string_view error);

// One line to the session's standard input, under its lock.
rt::Task<Result<void>> write_session_line(std::shared_ptr<SessionStdin> input, std::string line);
// Whether the write found the standard input closed.
bool is_closed(const Error& error);
acp::ClaudeInputLookup claude_input_lookup(std::shared_ptr<LiveSessions> sessions);

}  // namespace qb::agents::delivery
