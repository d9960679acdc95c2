#pragma once
// The front end's commands on a project's visible user input queue: re-send
// the mirror, bring stored items back after a start and confirm them, remove
// an item (a cancel, or the acknowledgement of a drained one), give back a
// drain attempt, and settle an architecture park (run it anyway, or drop it).
// All but agent_queue_list hold an engine ticket and refuse while the engine
// is off.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

rt::Task<Result<void>> agent_queue_list(cmd::State<agents::AgentState> agents, cmd::AppHandle app,
                                        std::string project_id);
rt::Task<Result<std::uint64_t>> agent_queue_restore(cmd::State<agents::AgentState> agents,
                                                    cmd::AppHandle app, std::string project_id);
rt::Task<Result<bool>> agent_queue_cancel(cmd::State<agents::AgentState> agents, cmd::AppHandle app,
                                          std::string project_id, std::string item_id,
                                          std::optional<bool> drained);
rt::Task<Result<void>> agent_queue_drain_release_attempt(cmd::State<agents::AgentState> agents,
                                                         cmd::AppHandle app,
                                                         std::string project_id,
                                                         std::string item_id);
rt::Task<Result<void>> agent_queue_confirm_restored(cmd::State<agents::AgentState> agents,
                                                    cmd::AppHandle app, std::string project_id);
rt::Task<Result<void>> agent_queue_clear_architecture_park(cmd::State<agents::AgentState> agents,
                                                           cmd::AppHandle app,
                                                           std::string project_id);
rt::Task<Result<void>> agent_queue_drop_architecture_parked_item(
    cmd::State<agents::AgentState> agents, cmd::AppHandle app, std::string project_id);

}  // namespace qb::pipeline
