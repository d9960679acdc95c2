#pragma once
// The last step of a session start, the same for every engine: the launched
// child (or an in-process turn's event stream) becomes a live session whose
// events a turn reader forwards to the caller's channel, and the spawn is
// recorded in the session's log.
//
//   LaunchOutcome launched{.child = ..., .translate = line_translator(agent), ...};
//   auto handle = co_await hand_off_session(std::move(launched), std::move(values));
//
// The session's role-turn task (agents/turn/role_turn_task.h) then reads it
// to its end and tears it down.

#include <boost/asio/readable_pipe.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/claude_stdin.h"
#include "agents/endpoint_turn.h"
#include "agents/launch.h"
#include "agents/live_sessions.h"
#include "agents/turn/role_turn_task.h"
#include "core/command/args.h"
#include "core/decision_trace/decision_trace.h"
#include "core/managed_state.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

struct LaunchOutcome {
  // A command-line child with its pipes; absent for in-process turns.
  std::optional<Launched> launched{};
  // The reading end of the session's event pipe (ACP and HTTP turns).
  std::optional<boost::asio::readable_pipe> event_stream{};
  // The events of an HTTP endpoint's turn.
  std::unique_ptr<AgentEventStream> endpoint_stream{};
  // Turns one output line of the child into its event; unused for an event stream.
  LineTranslator translate{};
  // The child stands in for an in-process turn.
  bool sentinel_child = false;
  // Already placed in the session's job by its launch (shell children).
  bool in_job = false;
  // Shared with an in-process turn task, which ends when it fires.
  std::shared_ptr<rt::AsyncEvent> cancel{};
  std::vector<std::string> trace_argv{};
  // Claude: written as the first user message once the child is initialised.
  std::optional<std::string> stdin_prompt{};
  // Claude: the pictures the first message carries after its text.
  std::vector<ClaudeImageBlock> stdin_images{};
  // Orchestrated Claude: the reader still owes the initialize handshake.
  bool needs_initialize = false;
  // Codex: the turn's own home, released when the session ends.
  std::optional<CodexTurnHome> codex_home{};
};

// What the session start hands on besides the launch.
struct HandOffValues {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<LiveSessions> sessions;
  // Where the prompts the turn raises are registered; none in some tests.
  std::shared_ptr<AgentState> agents{};
  std::optional<std::string> bound_card_id{};
  // The card key the role's program session is recorded under for its resume.
  std::optional<std::string> started_card_id{};
  std::string session_id;
  std::string agent_id;
  std::string project_path;
  std::optional<std::string> model;
  std::optional<std::string> project_id;
  std::optional<std::string> effective_project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> shell_project_id;
  std::optional<std::string> effort;
  std::optional<std::string> permission_level;
  std::optional<std::string> spawn_permission_level;
  std::optional<cmd::Channel> channel;
  rt::AsyncSemaphore::Permit permit;
  std::shared_ptr<decision_trace::SessionLog> log;
  bool fresh_start = false;
  bool shell = false;
  bool plan_only = false;
  bool first_prompt = false;
  std::optional<std::string> provider_id{};
  std::optional<std::string> resume_id{};
  // The role may not change files.
  bool read_only = false;
  // The chain-driven GSD stage the session runs.
  std::optional<turn::TurnStage> gsd_stage{};
  // Role-turn admission's seat and run.
  std::optional<std::string> seat_key{};
  std::optional<std::string> run_id{};
};

inline constexpr std::string_view kNoStdoutPipe = "no stdout pipe";
inline constexpr std::string_view kNoStderrPipe = "no stderr pipe";

// Registers the live session, starts its readers and answers its handle;
// refuses (after reaping the child) when the child cannot be read.
rt::Task<Result<std::pair<std::string, std::string>>> hand_off_session(LaunchOutcome outcome,
                                                                       HandOffValues values);

// The spawn record's details: agent, role, project_id, cwd, program, argv.
boost::json::value spawn_trace_details(const HandOffValues& values,
                                       const std::vector<std::string>& argv);

}  // namespace qb::agents
