#pragma once
// One role turn on an ACP agent (GitHub Copilot, Gemini CLI): one child, one
// connection, one session and exactly one prompt. The turn runs on a task of
// its own, writes its events into the session's event sink and closes it
// when it ends.
//
//   rt::spawn_detached("copilot turn", run_copilot_acp_turn_task(std::move(launch)));
//   ... the session reads the event pipe ...
//   cancel->set();   // ends the turn with "The turn was cancelled." and kills the child

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/acp_child.h"
#include "agents/acp/acp_updates.h"
#include "agents/acp/json_rpc.h"
#include "agents/agent_state.h"
#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "agents/event_pipe.h"
#include "core/events/agent_event.h"
#include "util/error.h"
#include "util/rt/notify.h"
#include "util/rt/one_shot.h"

namespace qb::agents::acp {

inline constexpr std::string_view kTurnCancelledText = "The turn was cancelled.";
inline constexpr std::string_view kCopilotDefaultModel = "gpt-5-copilot";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";
inline constexpr std::string_view kCopilotBlockedMessage =
    "GitHub Copilot is blocked by your organization's policy. Contact your GitHub organization or "
    "enterprise administrator.";
inline constexpr std::string_view kCopilotReadOnlyRefusal =
    "This read-only Copilot session was not started, because its tool list is unverifiable, so "
    "Quillbark cannot confirm it has no way to change your files. Nothing was sent to Copilot.";

using ReadySender = rt::OneShot<bool>::Sender;

struct CopilotAcpLaunch {
  // From copilot_acp_launch (session_launch.h).
  AcpCommand command;
  std::filesystem::path working_folder;
  std::optional<std::string> model{};
  std::string prompt;
  std::optional<std::string> permission_level{};
  bool read_only = false;
  std::string session_id;
  std::shared_ptr<AgentEventSink> sink;
  std::shared_ptr<rt::AsyncEvent> cancel;
  std::optional<ReadySender> ready{};
  std::shared_ptr<AgentState> agent_state;
  // Tests confine the child with these.
  std::vector<std::pair<std::string, std::optional<std::string>>> base_env{};
  std::optional<std::chrono::milliseconds> permission_window{};
};

struct GeminiAcpLaunch {
  std::filesystem::path working_folder;
  std::string session_id;
  std::string prompt;
  std::optional<std::string> model{};
  std::shared_ptr<AgentEventSink> sink;
  std::shared_ptr<rt::AsyncEvent> cancel;
  std::optional<ReadySender> ready{};
  std::shared_ptr<AgentState> agent_state;
  // Where "gemini" is looked up; this process's search when absent.
  std::optional<cli_tools::ProgramSearch> search{};
  std::vector<std::pair<std::string, std::optional<std::string>>> base_env{};
  std::optional<std::chrono::milliseconds> permission_window{};
};

enum class GeminiAcpOutcomeKind { FailedBeforeStart, FailedAfterStart, Completed };

struct GeminiAcpOutcome {
  GeminiAcpOutcomeKind kind = GeminiAcpOutcomeKind::Completed;
  std::string error{};
};

// The whole Copilot turn; the error text is what the user sees.
boost::asio::awaitable<Result<void>> run_copilot_acp_turn(CopilotAcpLaunch launch);
boost::asio::awaitable<GeminiAcpOutcome> run_gemini_acp_turn(GeminiAcpLaunch launch);

// `initialize`'s parameters: protocol 1, no file system, no terminal.
boost::json::value acp_initialize_params();

// The `result` subtype of a prompt's stop reason.
events::ResultSubtype acp_stop_reason_subtype(const boost::json::value* stop_reason);

// "<method> failed: <error>" for an error answer; the connection's own text
// for a failure of the connection.
std::string format_acp_error(std::string_view method, const RpcError& error);

// Trimmed, secrets redacted, at most 200 characters (then "…").
std::string acp_failure_snippet(std::string_view text);

// The model the session runs: the agent's `currentModelId` when `session/new`
// names one, else the requested model (the default when none; "unknown" when
// empty).
std::string acp_session_model(const boost::json::value& new_session_answer,
                              const std::optional<std::string>& requested,
                              std::string_view default_model);

// The `result` of a finished prompt: tokens from the prompt answer's `usage`,
// the cost from the last usage update.
events::ResultEvent acp_result_event(const boost::json::value& prompt_answer,
                                     const std::optional<UsageRecord>& usage,
                                     std::chrono::milliseconds duration, AgentId agent);

}  // namespace qb::agents::acp
