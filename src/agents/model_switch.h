#pragma once
// Switching the model of a running Claude chat without restarting Claude
// Code: a set_model control request on its standard input, at most five
// seconds for its answer, and the new model recorded when it accepts. Only a
// shell-mode Claude chat that is idle, not plan-only, not driven by a stage of
// the GSD chain and on the one Claude Code version the exchange is proven on
// may switch. Every outcome goes to the decision trace.

#include <boost/json/fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// The Claude Code version the switch is allowed on: the one pinned in
// scripts/agent-clis/package-lock.json, whose interop test proves the
// exchange. Change both together.
inline constexpr std::string_view kModelSwitchClaudeVersion = "2.1.351";
inline constexpr std::chrono::seconds kModelSwitchAnswerLimit{5};

enum class ModelSwitchCode {
  NoModel = 0,
  NotFound = 1,
  Unsupported = 2,
  InFlight = 3,
  StageSession = 4,
  PlanOnly = 5,
  Unverified = 6,
  WriteFailed = 7,
  Rejected = 8,
  Malformed = 9,
  Late = 10,
};

// "no-model", "not-found", ... "late".
std::string_view model_switch_reason_code(ModelSwitchCode code);
// The command's error text for the code ("quillbark:model-switch-refused: ...").
std::string model_switch_refusal_text(ModelSwitchCode code, std::string_view detail = {});

// Hands a Claude control_response to the model switch waiting on its request
// id; false when none waits for it (a late answer is dropped). An answer that
// names the program's version (initialize's) records it on the session.
bool route_control_response(SessionInfo& info, const boost::json::value& raw);

// The command: the model now recorded for the session.
rt::Task<Result<std::string>> agent_switch_model(cmd::State<AgentState> state, cmd::AppHandle app,
                                                 std::string session_id, std::string model);

}  // namespace qb::agents
