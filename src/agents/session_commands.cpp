#include "agents/session_commands.h"

#include <utility>

#include "agents/pipeline_turn_end.h"
#include "agents/session_end.h"
#include "agents/session_handoff.h"
#include "agents/session_observer.h"
#include "agents/turn_cancel.h"
#include "core/engine/engine_gate.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

// The managed state kept alive by the call's application handle.
std::shared_ptr<const ManagedState> shared_state(const cmd::AppHandle& app) {
  auto holder = std::make_shared<cmd::AppHandle>(app);
  return std::shared_ptr<const ManagedState>(holder, &holder->state());
}

}  // namespace

rt::Task<Result<SessionHandlePayload>> start_agent_session(cmd::State<AgentState> agents,
                                                           cmd::AppHandle app, std::string agent_id,
                                                           SessionOptsPayload opts,
                                                           cmd::Channel on_event) {
  auto state = shared_state(app);
  std::optional<EngineTicket> ticket;
  if (auto gate = state->get<EngineGate>()) ticket.emplace(co_await engine_gate_lock(gate));
  SessionStartEnv env{.app = std::move(state), .agent_state = agents.shared()};
  SessionOpts session_opts{.args = std::move(opts)};
  std::optional<cmd::Channel> channel(on_event);
  auto started = co_await start_agent_session_inner(
      std::move(env), std::move(agent_id), std::move(session_opts), true, std::nullopt, channel);
  ticket.reset();
  // The refusal is the call's answer; the channel still ends as every
  // session's does.
  if (!started) send_session_end(channel, "", SessionEndReason::Failed);
  co_return started;
}

rt::Task<Result<void>> cancel_session_inner(std::shared_ptr<AgentState> agents,
                                            std::string session_id,
                                            std::shared_ptr<const ManagedState> app) {
  auto mark = co_await cancel_role_turn(agents, session_id);
  if (!mark || !app) co_return Result<void>{};
  if (auto ender = app->get<PipelineTurnEnd>(); ender && ender->end)
    co_await ender->end(std::move(agents), std::move(app), std::move(session_id));
  co_return Result<void>{};
}

rt::Task<Result<void>> cancel_session(cmd::State<AgentState> agents, cmd::AppHandle app,
                                      std::string session_id) {
  // Heard before the cancel, and even when it fails: a stage about to run in
  // this session is cancelled as soon as its turn starts.
  if (auto observers = app.state().get<SessionObservers>()) observers->stop_asked(session_id);
  co_return co_await cancel_session_inner(agents.shared(), std::move(session_id),
                                          shared_state(app));
}

}  // namespace qb::agents
