/*
 * Builds the program's long-lived objects, starts its background work and winds it down again.
 * register_managed_state fills the registry of shared objects; setup_app then looks them up by
 * type, wires hooks and notifiers between them, and detaches coroutines that may still be running
 * when it returns. The database coroutine goes step by step: data check, start-up pool, owned
 * pool, then the clean-up passes that need a pool. What exit needs is gathered in RunningApp,
 * which on_exit works from; the tool bridge, started in the background, reaches that struct later
 * through a slot both sides share.
 */
#include "app/setup/setup.h"

#include <cassert>
#include "util/private_dirs.h"

#include "agents/agent_auth.h"
#include "agents/agent_state.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/launcher.h"
#include "agents/cli_tools/refresh.h"
#include "agents/cli_tools/status.h"
#include "agents/status/project_status.h"
#include "app/owned_pool/owned_pool.h"
#include "app/owned_pool/startup_pool.h"
#include "capability/bridge_server.h"
#include "capability/capability_state.h"
#include "commands/areas.h"
#include "core/engine/engine_gate.h"
#include "core/lanes/workspace_lanes.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/chain/chain_session_observer.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/registry.h"
#include "gsd/confirm.h"
#include "gsd/kit_changed.h"
#include "gsd/kit_state.h"
#include "history/checkpoint/checkpoint_git.h"
#include "history/checkpoint/records.h"
#include "history/time_machine/eviction.h"
#include "history/time_machine/peek_state.h"
#include "history/time_machine/window_capture.h"
#include "db/plural_roots.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/startup_reap.h"
#include "log/log.h"
#include "log/log_trim.h"
#include "play/dev_server/dev_server.h"
#include "play/terminal/terminal.h"
#include "pipeline/card_continuation.h"
#include "pipeline/landing/db_landing_services.h"
#include "pipeline/lane_flush.h"
#include "pipeline/pipeline_services.h"
#include "agents/orchestration/role_outputs.h"
#include "pipeline/turn_end.h"
#include "pipeline/user_input_queue.h"
#include "platform/data_dirs.h"
#include "platform/single_instance.h"
#include "util/rt/task.h"
#include "workspace/git/agent_git_tools.h"

namespace qb::setup {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::setup";

std::shared_ptr<deep_link::InstanceChannel> listen_for_second_starts(
    const SetupOptions& options, const deep_link::DeepLinkApp& deep_links) {
  // The macros return from this lambda, not from the function, so a failure to find the folder, to
  // create it or to listen ends in the one warning below, and the start goes on with a null
  // channel.
  auto listen = [&]() -> Result<std::shared_ptr<deep_link::InstanceChannel>> {
    ASSIGN_OR_RETURN(auto run_dir, options.run_dir());
    TRY(create_private_dirs(run_dir));
    // The callback keeps its own copy of deep_links and so needs nothing from the caller's frame;
    // a change the caller makes to its object after this point does not reach the copy.
    return deep_link::InstanceChannel::listen(run_dir, [deep_links](deep_link::HandOver h) {
      deep_link::handle_second_instance(deep_links, std::move(h.args), std::move(h.working_folder));
    });
  };
  auto channel = listen();
  if (!channel) {
    QB_WARN(kTarget,
            "single-instance hand-over unavailable; links of a second start are not passed on",
            {"error", channel.error().message()});
    return nullptr;
  }
  return *channel;
}

// Peek folders an earlier run left behind, tried against every project's
// repository in the database's order.
rt::Task<void> sweep_stale_peeks(db::PoolHandle pool) {
  std::vector<std::filesystem::path> roots;
  auto found = co_await db::resolve_plural_roots(pool, db::RootJob::ProjectIdentity);
  if (!found)
    QB_WARN("quillbark_lib::commands::time_machine::state",
            "peek-worktree cleanup: project-root enumeration failed",
            {"error", found.error().message()});
  else
    for (const auto& root : *found) roots.push_back(root.folder);
  // A failed lookup leaves the list empty, and the clean-up still runs, with no roots.
  co_await time_machine::cleanup_stale_peek_worktrees(std::move(roots));
}

// Opens the pools one after the other and lets waiting parts of the program in between.
// pools_opened is told after the start-up pool, without waiting for the owned one, and it is told
// of a failure too, so that whoever waits on it gets an answer. The parameters are taken by value
// because the detached coroutine outlives the expression that created it.
rt::Task<void> database_pools(std::shared_ptr<db::PoolRegistry> registry,
                              std::shared_ptr<pipeline::PipelineSnapshotCoordinator> coordinator,
                              std::shared_ptr<pipeline::UserInputQueues> queues,
                              std::shared_ptr<const worktree::WorktreeMgr> worktrees,
                              SetupOptions options) {
  if (options.data_ready) {
    const bool ready = co_await options.data_ready();
    // A no ends everything further down as well: the owned pool is not installed and none of the
    // clean-up passes start.
    if (!ready) co_return;
  }
  // The start-up pool is the one the owned pool waits for and replaces.
  auto opened = co_await owned_pool::open_startup_pool(registry, options.resolve_db_path);
  if (options.pools_opened) options.pools_opened(opened);
  owned_pool::OwnedPoolEnv env;
  env.registry = registry;
  env.resolve_db_path = options.resolve_db_path;
  // Awaited rather than detached, since the next lines read what the install leaves in the process
  // slots. If that slot is empty, the coordinator and the queues stay without a pool and the
  // coroutine goes on.
  co_await owned_pool::install_owned_pool(std::move(env));
  // The coordinator writes snapshots through the cell the install seeded.
  // So does the user input queue, whose admissions wait for this seed.
  if (const auto* pool = owned_pool::process_slots().snapshot_durability_pool.get()) {
    if (coordinator) coordinator->snapshot_pool.set(*pool);
    if (queues) queues->seed_pool(*pool);
  }
  // Worktrees an earlier run left behind are collected once the pool is up.
  if (auto pool = db::app_pool(*registry)) {
    // Each pass is detached on its own, so a slow one holds up neither the other two nor the end
    // of this coroutine.
    rt::spawn_detached("worktree reap", worktree::run_startup_worktree_reap(*pool, worktrees));
    rt::spawn_detached("peek worktree cleanup", sweep_stale_peeks(*pool));
    rt::spawn_detached("keyframe eviction", time_machine::run_eviction_sweeper(*pool));
  }
}

// Turns an earlier run left started never ended: their records say so before
// anyone reads them.
rt::Task<void> mark_interrupted_turns(std::string started_before) {
  // The root folder is looked up inside the job, so that this and the work on the records both run
  // off the runtime's own threads; when the lookup fails, the job returns that error in place of a
  // count.
  auto job = [started_before]() -> Result<std::size_t> {
    ASSIGN_OR_RETURN(auto root, time_machine::checkpoint_root_dir());
    return time_machine::mark_interrupted_turn_records(root, started_before);
  };
  auto marked = co_await rt::run_blocking(std::move(job));
  if (marked && *marked > 0)
    QB_INFO(kTarget, "turns an earlier run left unfinished were marked interrupted",
            {"turns", *marked});
}

// Entries the studio wrote that still start an older tool-server copy move to
// the current one; nothing waits for it.
rt::Task<void> refresh_registrations(std::shared_ptr<cli_tools::CliToolsState> state) {
  if (!state) co_return;
  // The job holds the shared state by value, which keeps it alive until the blocking work is done.
  auto job = [state] {
    (void)cli_tools::run_sidecar_refresh(cli_tools::resolve_cli_tools_context(),
                                         cli_tools::installed_launcher_path(), *state);
    // Says nothing about the outcome: the result of the refresh is discarded, and true comes back
    // either way.
    return true;
  };
  (void)co_await rt::run_blocking(std::move(job));
}

using BridgeSlot = rt::SetOnce<std::shared_ptr<capability::CapabilityBridge>>;

rt::Task<void> capability_bridge(std::shared_ptr<const ManagedState> app, SetupOptions options,
                                 std::shared_ptr<BridgeSlot> slot) {
  auto state = app->get<capability::CapabilityState>();
  if (!state) co_return;
  capability::BridgeStartOptions start_options;
  // The data folder is resolved when this callback is called, not here; root is a copy of the
  // option, so the callback does not depend on the coroutine's parameters.
  start_options.handoff_place = [root = options.local_data_dir] {
    return capability::handoff_place_for(root());
  };
  auto started =
      co_await capability::start_capability_bridge_on_runtime(state, app, start_options);
  if (!started) {
    QB_ERROR(kTarget, capability::kBridgeFailedLine, {"error", started.error().message()});
    co_return;
  }
  // Only a bridge that started gets here, so a filled slot means on_exit has something to stop.
  slot->set(std::move(*started));
}

}  // namespace

rt::SetOnce<AppHandle>& app_handle_slot() {
  // A function-local static is built on the first call, in a thread-safe way, so users do not
  // depend on the initialisation order of source files.
  static rt::SetOnce<AppHandle> slot;
  return slot;
}

void register_commands(cmd::CommandTable& table) {
  cmd::register_all_commands(table);
}

void register_managed_state(ManagedState& state) {
  auto gate = std::make_shared<agents::EngineGate>();
  auto agent_state = std::make_shared<agents::AgentState>();
  // The gate's sessions come from the same AgentState that is registered below; with a separate
  // one, the gate would look at other sessions than the rest of the program.
  gate->sessions.set(agents::gate_sessions(agent_state->sessions));
  state.put(gate);
  state.put(std::make_shared<agents::AgentAuthState>());
  state.put(agent_state);
  pipeline::register_pipeline_services(state, pipeline::make_pipeline_services());
  // The role outputs a finished turn hands the next one.
  state.put(std::make_shared<agents::RoleOutputStores>());
  pipeline::register_card_continuation(state, agent_state);
  pipeline::register_turn_end_pipeline(state, agent_state);
  state.put(std::make_shared<pipeline::UserInputQueues>());
  // One registry is shared by the stage history, the landing services, the git tools and, through
  // the managed state, database_pools. The pools are opened only later, which is why these users
  // are given the registry and not a pool.
  auto pools = std::make_shared<db::PoolRegistry>();
  state.put(pools);
  // One admission for the GSD kit, the stage chain and the workspace.
  auto admission = std::make_shared<gsd::GsdAdmission>();
  state.put(admission);
  state.put(std::make_shared<gsd::GsdState>(admission));
  state.put(std::make_shared<gsd::ConfirmTokens>());
  // Each is registered once, here, before the state is sealed.
  [[maybe_unused]] const bool chain_registered = gsd::register_chain_registry(
      state, std::make_shared<gsd::ChainRegistry>(std::make_shared<gsd::DbStageHistoryStore>(pools),
                                                  admission));
  // The registration call stands outside the assert, so it still happens where NDEBUG removes the
  // check; the attribute then silences the warning about the unread result.
  assert(chain_registered);
  state.put(std::make_shared<cli_tools::CliToolsState>());
  auto worktrees = std::make_shared<worktree::WorktreeMgr>();
  state.put(worktrees);
  auto lanes = std::make_shared<worktree::ParallelLaneRegistry>();
  // The lookup and the managed state get the same registry, so a lane entered through one is found
  // through the other.
  worktree::install_registry_lane_lookup(lanes);
  state.put(lanes);
  // One landing service for the program, so the defer ladder's count lasts
  // between passes; each lane it lands, parks or cannot merge is announced.
  landing::LandingHooks landing_hooks;
  landing_hooks.emit = pipeline::emit_parallel_integration;
  // The cast hands put the interface type, so that users can ask for LandingServices without
  // naming the database class behind it.
  state.put(std::static_pointer_cast<landing::LandingServices>(
      std::make_shared<landing::DbLandingServices>(pools, lanes, worktrees, landing_hooks)));
  state.put(std::make_shared<qb::lanes::WorkspaceLaneRegistry>(qb::lanes::lane_wall_clock_ms,
                                                               qb::lanes::lane_event_notifier(),
                                                               qb::lanes::lane_decision_trace));
  state.put(std::make_shared<play::TerminalMgr>());
  state.put(std::make_shared<play::DevServerState>());
  state.put(std::make_shared<time_machine::TimeMachineState>());
  state.put(std::make_shared<time_machine::WindowPictures>());
  capability::install_git_tools(workspace_git::agent_git_tools(admission, pools));
  [[maybe_unused]] const bool bridge_registered =
      capability::register_capability_state(state, std::make_shared<capability::CapabilityState>());
  assert(bridge_registered);
}

SetupOptions default_options() {
  return SetupOptions{
      .local_data_dir = platform::local_data_dir,
      .resolve_db_path = owned_pool::resolve_db_path,
      .run_dir = platform::run_dir,
      .data_ready = {},
      .pools_opened = {},
  };
}

RunningApp setup_app(const AppHandle& app, SetupOptions options) {
  RunningApp running;
  running.run_event_hooks = run_events::process_hooks();
  // Replaces the folder process_hooks chose. The bridge task is given the same option, so exit
  // looks for the handoff file under the folder the bridge was told to use.
  running.run_event_hooks.local_data_dir = options.local_data_dir;
  // Every dev server still running ends with the program.
  if (auto servers = app.state->get<play::DevServerState>())
    running.run_event_hooks.drain_dev_servers = [servers] { return play::drain_dev_servers(*servers); };
  // Has to come before the listening starts, because the channel's callback copies deep_links; set
  // afterwards, the copy would lack it.
  running.deep_links.bring_main_window_forward = app.bring_main_window_forward;

  // Filled before the first background task is spawned, so code running in one of them finds the
  // handle.
  app_handle_slot().set(app);
  running.instance_channel = listen_for_second_starts(options, running.deep_links);
  // The background passes that read the mode start from shell mode; opening a
  // project applies the stored choice.
  if (auto gate = app.state->get<agents::EngineGate>())
    gate->engine_enabled.store(false, std::memory_order_release);
  log::start_log_trim_task(platform::logs_dir);
  // Settled permission gates are announced to the front end.
  if (auto agents = app.state->get<agents::AgentState>()) {
    agents::set_gates_changed_notifier(agents->prompts, agents::emit_pending_gates_settled);
    // Running tiles held back by the once-a-second rule go out from here.
    rt::spawn_detached("project status pump", agents::run_project_status_pump(agents->statuses));
  }
  // Rows an earlier run left running are marked before any stage starts.
  if (auto chain = app.state->get<gsd::ChainRegistry>()) {
    // Both sets of services are in place before the kit hook is installed and the history writer
    // starts, as either may put the chain to work.
    chain->set_services(gsd::make_app_chain_services(app.state));
    chain->set_step_services(std::make_shared<const gsd::ChainStepServices>(
        gsd::make_app_chain_step_services(app.state)));
    // The hook is stored outside this function, so it holds the chain weakly and does not keep it
    // alive by itself; once the chain is gone, lock() gives null and the hook does nothing.
    gsd::set_kit_changed_hook([weak = std::weak_ptr<gsd::ChainRegistry>(chain)] {
      if (auto registry = weak.lock()) gsd::recheck_known_chains(registry);
    });
    gsd::start_history_writer(*chain);
    running.chain = chain;
  }
  // The time is taken here, while the argument is evaluated, and not when the task gets to run, so
  // a late start of the task does not move the cutoff into this run's own turns.
  rt::spawn_detached("interrupted turn records",
                     mark_interrupted_turns(time_machine::now_rfc3339_millis()));
  // options is copied and not moved, because the bridge task below needs it too.
  rt::spawn_detached("quillbark.db pools",
                     database_pools(app.state->get<db::PoolRegistry>(),
                                    app.state->get<pipeline::PipelineSnapshotCoordinator>(),
                                    app.state->get<pipeline::UserInputQueues>(),
                                    app.state->get<worktree::WorktreeMgr>(), options));
  // The task shares the slot with running, so a bridge that comes up after this function has
  // returned is still visible to on_exit.
  rt::spawn_detached("capability bridge",
                     capability_bridge(app.state, options, running.capability_bridge));
  rt::spawn_detached("registration refresh",
                     refresh_registrations(app.state->get<cli_tools::CliToolsState>()));
  return running;
}

// The order counts: the bridge stops first, before the run event does its exit work on the handoff
// file and the dev servers. The channel closes next, and the chain comes last with a limit of two
// seconds; missing that limit is only logged, so exit goes on.
void on_exit(const RunningApp& running) {
  if (const auto* bridge = running.capability_bridge->get()) (*bridge)->stop();
  run_events::on_run_event(running.run_event_hooks, {run_events::RunEventKind::Exit, ""});
  if (running.instance_channel) running.instance_channel->close();
  if (running.chain && !running.chain->stop_tasks(std::chrono::seconds(2)))
    QB_WARN(kTarget, "chain tasks still running after the stop limit");
}

}  // namespace qb::setup
