#pragma once
// The ACP agents' permission requests (`session/request_permission`) never
// get answered inside the adapter: each is parked under a fresh id, shown to
// the studio's permission gate as a permissionRequest event, and answered
// once the host decides, the window runs out, or the turn is torn down.
//
//   conn->on_request("session/request_permission", [=](json::value params) {
//     return answer_acp_permission(std::move(params), "copilot-acp", session_id,
//                                  AgentId::Copilot, sink, agent_state);
//   });
//   // later, from the host:
//   deliver_settled_permission(state, session_id, settled, claude_stdin_of);

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_state.h"
#include "agents/event_pipe.h"
#include "core/agent_ids/agent_id.h"
#include "util/error.h"

namespace qb::agents::acp {

inline constexpr std::string_view kPermissionIdPrefix = "acp-perm-";
inline constexpr std::chrono::milliseconds kMaxPermissionWindow{300000};

// QUILLBARK_ACP_PERMISSION_WINDOW_MS when it is a number of at most 300000
// milliseconds, else 300 s.
std::chrono::milliseconds acp_permission_window();
std::chrono::milliseconds acp_permission_window_from(std::optional<std::string_view> value);

struct ToolKindReading {
  std::string reading;                // "resolved", "unresolved-ambiguous", "unresolved-absent"
  std::optional<std::string> kind{};  // the kind's protocol text when resolved
};
ToolKindReading acp_tool_kind_reading(const boost::json::value* kind);
// "acp__tool_kind_<kind>", "acp__tool_kind_unreadable" or "acp__tool_kind_absent".
std::string synthesized_acp_tool_name(const ToolKindReading& reading);

// What came back from the host, or why nothing did.
enum class PermissionWake { AllowOnce, AllowAlways, Deny, Release, ChannelClosed, WindowElapsed };

struct PermissionChoice {
  std::optional<std::string> option_id{};  // none: answer "cancelled"
  std::optional<std::string> option_kind{};
  std::string disposition;
};
PermissionChoice choose_permission_option(const boost::json::array& options, PermissionWake wake);

// The whole gate for one request; the answer to send back to the agent:
// {"outcome":{"outcome":"selected","optionId":...}} or {"outcome":{"outcome":"cancelled"}}.
// Without an AgentState (no host), refuses at once.
boost::asio::awaitable<boost::json::value> handle_acp_permission_request(
    boost::json::value params, std::string transport, std::string session_id, AgentId agent,
    std::shared_ptr<AgentEventSink> sink, std::shared_ptr<AgentState> state,
    std::optional<std::chrono::milliseconds> window = std::nullopt);

// The host's settled answer to a permission request.
struct SettledAllow {
  std::string request_id;
  std::string tool_use_id;
  std::optional<boost::json::value> updated_input{};
  bool always = false;
};
struct SettledDeny {
  std::string request_id;
  std::string tool_use_id;
  std::string message;
};
using SettledPermission = std::variant<SettledAllow, SettledDeny>;

enum class Delivery { Delivered, Written, NotDelivered };

// Writes one finished line to a live Claude session's standard input.
using ClaudeLineWriter = std::function<boost::asio::awaitable<Result<void>>(std::string line)>;
// The writer of the live session with that id, when it has a child input.
using ClaudeInputLookup =
    std::function<std::optional<ClaudeLineWriter>(std::string_view session_id)>;

// Hands the decision to the parked ACP responder of the tool-use id; a request
// that is not parked belongs to Claude and gets its control response line.
boost::asio::awaitable<Result<Delivery>> deliver_settled_permission(
    std::shared_ptr<AgentState> state, std::string session_id, SettledPermission settled,
    ClaudeInputLookup claude_input);

}  // namespace qb::agents::acp
