#pragma once
// Stopping one live role turn in an order that keeps every party orderly:
// parked ACP permissions answered first, the turn's cancel signal, Claude's
// interrupt line, the input closed, a short wait for the turn's own end, then
// the record and its prompt pictures removed.
//
//   auto mark = co_await cancel_role_turn(agents, session_id);
//   if (mark) ... the session is gone; its teardown stays counted while `mark` lives

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::chrono::milliseconds kCancelReleasePause{100};
inline constexpr std::chrono::milliseconds kCancelWait{2000};

// None when the id names no live session. Otherwise, on return, no permission
// request of the session is parked, its cancel signal has fired, its input is
// closed and its record is gone from the live sessions; the answered mark
// keeps the session's teardown counted until it is dropped. Never fails:
// write errors are ignored, clean-up errors logged.
rt::Task<std::optional<TeardownMark>> cancel_role_turn(std::shared_ptr<AgentState> agents,
                                                       std::string session_id);

}  // namespace qb::agents
