#pragma once
// What the role-turn task, the queue drain and the stage chain share after a
// turn: the subagent watch of a project's live entry, the re-drain of its
// queue, and the stage chain's way of typing text into a chat.
//
//   for (auto& id : take_expired_subagent_watch(*dispatcher, project_id, now)) report(id);
//   co_await redrain_after_turn(app, agents, project_id);

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/input/send_message.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents {

using SteadyTime = std::chrono::steady_clock::time_point;

// The project's entry watches ids and its deadline is absent or later than now.
bool subagent_watch_active(DispatcherMap& dispatcher, const std::string& project_id,
                           SteadyTime now);

// Once the deadline has passed: every watched id, taken out with the
// deadline. Otherwise nothing, and nothing changes.
std::vector<std::string> take_expired_subagent_watch(DispatcherMap& dispatcher,
                                                     const std::string& project_id, SteadyTime now);

// The queue drain that starts the hops released after a turn; the pipeline
// installs it at start-up.
using RedrainHook =
    std::function<rt::Task<void>(std::shared_ptr<const ManagedState> app,
                                 std::shared_ptr<AgentState> agents, std::string project_id)>;
void set_redrain_hook(RedrainHook hook);

// Runs the installed drain for the project; nothing before one is installed.
rt::Task<void> redrain_after_turn(std::shared_ptr<const ManagedState> app,
                                  std::shared_ptr<AgentState> agents, std::string project_id);

// The stage chain's text into a session: a plain user text, delivered and
// traced like the user's own; the delivery's result unchanged.
rt::Task<DeliveryResult> gsd_host_send_text(std::shared_ptr<const ManagedState> app,
                                            std::string session_id, std::string text);

}  // namespace qb::agents
