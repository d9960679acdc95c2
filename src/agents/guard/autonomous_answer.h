#pragma once
// The studio's own answer to an agent's permission request in a project at
// the "autonomous" level: the decision is made, logged, and a granted
// request is answered "allow" to the agent program at once (Claude's
// control response, or the parked ACP responder). Below autonomous nothing
// is answered here.
//
//   if (co_await answer_autonomous_permission(env, ask)) co_return;  // never shown to the user

#include <memory>
#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "agents/guard/autonomous_decision.h"
#include "agents/live_sessions.h"
#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents {

struct AutonomousAnswerEnv {
  std::shared_ptr<const ManagedState> app;
  // Holds the parked ACP responders.
  std::shared_ptr<AgentState> agents;
  // Claude's standard input.
  std::shared_ptr<SessionStdin> input;
  std::string session_id;
  // The project whose settings hold the level (a shell chat's project too).
  std::optional<std::string> project_id;
  std::string project_path;
  bool read_only = false;
};

// The decision for the request, night mode applied (a suppressed decision is
// a prompt while it is on). Nothing when the level is not "autonomous".
rt::Task<std::optional<AutonomousDecision>> autonomous_decision_for(
    AutonomousAnswerEnv env, events::PermissionRequest ask);

// True when the request was granted and the grant reached the agent
// program; the caller then neither raises nor forwards it.
rt::Task<bool> answer_autonomous_permission(AutonomousAnswerEnv env,
                                            events::PermissionRequest ask);

}  // namespace qb::agents
