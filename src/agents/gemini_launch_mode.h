#pragma once
// How a Gemini seat runs: over ACP when the user asked for it and the program
// is new enough, else (and, for the rest of the session, after a failed ACP
// handshake) as a stream-json child. Every fallback is announced to the front
// end with "gemini-acp-fallback".
//
//   auto launch = co_await launch_gemini_session(std::move(inputs));
//   if (auto* stream = std::get_if<Launched>(&*launch)) ... read its output ...
//   else ... read the ACP turn's event pipe ...

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/acp/acp_turn.h"
#include "agents/agent_state.h"
#include "agents/launch.h"
#include "util/error.h"
#include "util/rt/notify.h"
#include "util/rt/one_shot.h"

namespace qb::agents {

// Categories of the fallback event.
inline constexpr int kAcpFlagRejected = 1;
inline constexpr int kAcpProtocolFailed = 2;
inline constexpr int kAcpVersionTooOld = 3;
inline constexpr int kAcpOtherHandshakeFailure = 4;
inline constexpr int kAcpFailedMidSession = 5;

// Emits "gemini-acp-fallback" {category, stderrSnippet}; a failed emit is logged.
void emit_gemini_acp_fallback(int category, std::string_view stderr_snippet);

// The process-wide set of sessions that no longer try ACP; it only grows.
void disable_acp_for_session(std::string_view session_id);
bool acp_disabled_for_session(std::string_view session_id);

// Whether the "agentAuth.transport" setting asks for ACP: {"gemini": "acp"}.
bool gemini_transport_wants_acp(const std::optional<boost::json::value>& setting);

// Whether `--version` output names a version below 0.43.0; none when no word
// of it reads as a version.
std::optional<bool> gemini_version_below_acp_floor(std::string_view version_text);

// The fallback category (1, 2 or 4) of a failed ACP handshake's error text.
int classify_acp_handshake_failure(std::string_view error_text);

// A running ACP turn: the reading end of its event pipe, and its outcome once it ends.
struct GeminiAcpRunning {
  boost::asio::readable_pipe events;
  rt::OneShot<acp::GeminiAcpOutcome>::Receiver outcome;
};
using GeminiLaunch = std::variant<Launched, GeminiAcpRunning>;

struct GeminiLaunchInputs {
  LaunchRequest request;
  LaunchOptions options{};
  // The settings store's "agentAuth.transport" entry.
  std::optional<boost::json::value> transport_setting{};
  std::shared_ptr<rt::AsyncEvent> cancel;
  std::shared_ptr<AgentState> agent_state;
  std::optional<std::chrono::milliseconds> permission_window{};
};

// Logs, emits the fallback event, rules ACP out for the session and starts
// the stream-json child.
Result<Launched> fall_back_from_acp_handshake(std::string_view error_text,
                                              const LaunchRequest& request,
                                              const LaunchOptions& options = {});

// Chooses ACP or stream-json for one Gemini turn and starts it.
boost::asio::awaitable<Result<GeminiLaunch>> launch_gemini_session(GeminiLaunchInputs inputs);

}  // namespace qb::agents
