/*
 * Builds the service callbacks the chain registry calls into the application with. They reach the
 * managed state through a weak pointer and look it up on each call, so each must cope with a state
 * that is gone. The follow-ups are chosen once, when the set is built: real ones if the state
 * already has a chain registry, otherwise ones that only log and record.
 */
#include "gsd/chain/chain_services.h"

#include "agents/agent_state.h"
#include "agents/session_settings.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/db_stage_host.h"
#include "gsd/chain/follow_up_log.h"
#include "log/log.h"
#include "util/rt/runtime.h"

namespace qb::gsd {

// The callbacks share ownership of the log, and each appends under its mutex, so they may be
// called from several threads at once.
FollowUps recording_follow_ups(std::shared_ptr<FollowUpLog> log) {
  FollowUps f;
  f.start_check = [log](CheckRequest request) {
    QB_INFO("gsd", "gsd chain: a chain check is due", {"project_id", request.project_id});
    std::lock_guard lock(log->mutex);
    log->entries.push_back({FollowUpLog::Kind::Check, std::move(request), {}, {}, {}});
  };
  f.stage_handoff = [log](CheckRequest request) {
    QB_INFO("gsd", "gsd chain: a stage handoff is due", {"project_id", request.project_id});
    std::lock_guard lock(log->mutex);
    log->entries.push_back({FollowUpLog::Kind::Handoff, std::move(request), {}, {}, {}});
  };
  f.stage_stop_cancel = [log](std::string project_id, std::string stage_id,
                              std::string session_id) {
    std::lock_guard lock(log->mutex);
    log->entries.push_back({FollowUpLog::Kind::StopCancel, std::nullopt, std::move(project_id),
                            std::move(stage_id), std::move(session_id)});
  };
  return f;
}

ChainServices make_app_chain_services(std::shared_ptr<const ManagedState> app) {
  ChainServices services;
  // Weak, because the state can hold the registry and the registry holds these services; a strong
  // pointer would close a cycle and keep both alive.
  std::weak_ptr<const ManagedState> weak = app;
  services.stage_host_factory = [weak]() -> std::shared_ptr<StageHost> {
    return std::make_shared<DbStageHost>(weak.lock());
  };
  services.permission_level_for = [weak](std::string project_id, std::string folder) {
    // Blocks the calling thread until the level is resolved, which is why run_chain_check asks
    // from its blocking worker.
    auto level = rt::block_on(
        agents::resolve_session_permission_level(weak.lock(), std::move(project_id), folder));
    // Text that names no known level counts as Careful, so it is not taken for autonomous.
    return agents::permission_level_from_text(level).value_or(agents::PermissionLevel::Careful);
  };
  services.emit_stage_event = emit_stage_event;
  services.engine_on_check = [weak] {
    auto state = weak.lock();
    auto gate = state ? state->get<agents::EngineGate>() : nullptr;
    auto agents = state ? state->get<agents::AgentState>() : nullptr;
    // A missing state, gate or agent state answers true, which keeps the chain from running until
    // all are there.
    return !gate || !agents || gate->engine_enabled.load(std::memory_order_acquire);
  };
  if (auto registry = app ? app->get<ChainRegistry>() : nullptr)
    services.follow_ups = chain_follow_ups(registry);
  else
    services.follow_ups = recording_follow_ups(std::make_shared<FollowUpLog>());
  return services;
}

}  // namespace qb::gsd
