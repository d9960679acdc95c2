#pragma once
// The front end's two session commands: start one agent session, and cancel
// one.
//
//   start_agent_session {agentId, opts, onEvent} -> {sessionId, agentId}
//   cancel_session {sessionId} -> null

#include <memory>
#include <string>

#include "agents/agent_state.h"
#include "agents/session_start.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// Waits while the engine gate is closed, then starts a fresh session; its
// events go to `on_event`.
rt::Task<Result<SessionHandlePayload>> start_agent_session(cmd::State<AgentState> agents,
                                                           cmd::AppHandle app, std::string agent_id,
                                                           SessionOptsPayload opts,
                                                           cmd::Channel on_event);

// Cancels the session's live turn. An id that names no live session is no
// error: there is nothing left to cancel. With the application's state the
// turn also leaves its project's live pipeline, durably; without it only the
// session is stopped. Always succeeds: failures are logged.
rt::Task<Result<void>> cancel_session_inner(std::shared_ptr<AgentState> agents,
                                            std::string session_id,
                                            std::shared_ptr<const ManagedState> app = nullptr);

// Marks a GSD stage about to run in the session for cancel, then cancels.
rt::Task<Result<void>> cancel_session(cmd::State<AgentState> agents, cmd::AppHandle app,
                                      std::string session_id);

}  // namespace qb::agents
