/*
 * Adapts front-end calls to the pipeline operations: each command first fetches the registered
 * services and fails if one is missing, then delegates. Only clearing the pause passes the engine
 * gate; Stop and the pause query work without it.
 */
#include "pipeline/pipeline_commands.h"

#include "agents/session_commands.h"
#include "core/engine/engine_gate.h"
#include "pipeline/operator_acts.h"
#include "pipeline/pipeline_stop.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

rt::Task<Result<std::uint64_t>> stop_pipeline_command(cmd::State<agents::AgentState> agents,
                                                      cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(PipelineServices services, pipeline_services(app.state()));
  std::shared_ptr<agents::AgentState> state = agents.shared();
  // The closure owns a share of the agent state, keeping it alive while turns are cancelled one by
  // one. It is no coroutine itself and simply hands on the task.
  CancelTurn cancel = [state](std::string session_id) -> rt::Task<Result<void>> {
    return agents::cancel_session_inner(state, std::move(session_id));
  };
  co_return co_await stop_pipeline(services, std::move(project_id), std::move(cancel));
}

rt::Task<Result<std::optional<BlindUiPauseView>>> project_blind_ui_pause(
    cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(PipelineServices services, pipeline_services(app.state()));
  BlindUiRead read = co_await sync_blind_ui_pause(services, project_id);
  if (read.unreadable) co_return std::unexpected(std::move(*read.unreadable));
  // An empty optional is a success, shown as null, and stays distinct from the error above.
  if (!read.pause) co_return std::optional<BlindUiPauseView>{};
  co_return BlindUiPauseView{read.pause->reason, read.pause->tier, read.pause->paused_at};
}

rt::Task<Result<bool>> clear_project_blind_ui_pause(cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(PipelineServices services, pipeline_services(app.state()));
  auto gate = app.state().get<agents::EngineGate>();
  if (!gate) co_return fail(ErrorKind::Unavailable, "no engine gate registered");
  // Taken before clear_blind_ui_pause takes the transition lock, as the lock order demands, and
  // held until that finishes. The off check follows so that its answer is read under the ticket.
  auto ticket = co_await agents::engine_gate_lock(gate);
  if (auto off = agents::engine_off_reason(*gate)) co_return std::unexpected(std::move(*off));
  co_return co_await clear_blind_ui_pause(services, std::move(project_id));
}

}  // namespace qb::pipeline
