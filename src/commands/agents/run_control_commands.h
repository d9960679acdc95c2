/*
 * Declares the coroutine handlers that register_agents_commands binds by name. The parameter order
 * of each is part of its contract with that table, where the argument names are listed by
 * position. Arguments are taken by value, since a coroutine can outlive the expressions its caller
 * passed in. A failure travels in the Result, apart from the ordinary "nothing there" replies such
 * as 0 or null.
 */
#pragma once
// The front end's run-control commands: each decodes its arguments, calls the
// pipeline domain and hands back its reply.
//
//   get_project_spend_ceiling {projectId} -> number (0: no ceiling)
//   set_project_spend_ceiling {projectId, ceilingTokens} -> null
//   list_pending_spend_ceiling {projectId} -> the pending hold | null
//   resolve_spend_ceiling {projectId, runId, breachId, decision} -> SpendCeilingRelease
//   run_dispatch_odometer {projectId} -> {runId, committedDispatches}
//   get_project_milestone_autocontinue {projectId} -> bool
//   set_project_milestone_autocontinue {projectId, enabled} -> null
//   list_running_role_turns {projectId} -> RunningRoleTurnSnapshot
//   project_health_read {projectId} -> ProjectHealthView
//   accept_wedged_cards / course_reconcile_orphaned_{awaiting,doing} {projectId} -> cards changed

#include <cstdint>
#include <string>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "pipeline/project_health.h"
#include "pipeline/running_role_turns.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::commands {

// An error means the ceiling could not be read, which callers must not treat as the reply 0.
rt::Task<Result<std::uint64_t>> get_project_spend_ceiling_command(cmd::AppHandle app,
                                                                  std::string project_id);
// The ceiling is unsigned, so a negative number has no representation here.
rt::Task<Result<void>> set_project_spend_ceiling_command(cmd::AppHandle app, std::string project_id,
                                                         std::uint64_t ceiling_tokens);
// Needs the pipeline services and returns their error if they cannot be resolved, unlike the two
// ceiling commands above.
rt::Task<Result<json::Value>> list_pending_spend_ceiling_command(cmd::AppHandle app,
                                                                 std::string project_id);
// The only handler here that takes the agent state ahead of the app handle; the two reconcile
// commands below have them the other way round.
rt::Task<Result<json::Value>> resolve_spend_ceiling_command(cmd::State<agents::AgentState> agents,
                                                            cmd::AppHandle app,
                                                            std::string project_id,
                                                            std::string run_id,
                                                            std::string breach_id,
                                                            std::string decision);
rt::Task<Result<json::Value>> run_dispatch_odometer_command(cmd::AppHandle app,
                                                            std::string project_id);
rt::Task<Result<bool>> get_project_milestone_autocontinue_command(cmd::AppHandle app,
                                                                  std::string project_id);
rt::Task<Result<void>> set_project_milestone_autocontinue_command(cmd::AppHandle app,
                                                                  std::string project_id,
                                                                  bool enabled);

// Takes no agent state, in contrast to the two reconcile commands that follow.
rt::Task<Result<std::uint64_t>> accept_wedged_cards_command(cmd::AppHandle app,
                                                            std::string project_id);
// With app first and agents second, the table entry has to read "app", "state", "projectId".
rt::Task<Result<std::uint64_t>> course_reconcile_orphaned_awaiting_command(
    cmd::AppHandle app, cmd::State<agents::AgentState> agents, std::string project_id);
rt::Task<Result<std::uint64_t>> course_reconcile_orphaned_doing_command(
    cmd::AppHandle app, cmd::State<agents::AgentState> agents, std::string project_id);
// Needs both the live pipeline services and the database registry; missing services fail the
// command, while a missing registry is passed on as null.
rt::Task<Result<pipeline::ProjectHealthView>> project_health_read_command(cmd::AppHandle app,
                                                                          std::string project_id);
rt::Task<Result<pipeline::RunningRoleTurnSnapshot>> list_running_role_turns_command(
    cmd::AppHandle app, std::string project_id);

}  // namespace qb::commands
