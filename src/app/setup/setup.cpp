#include "app/setup/setup.h"
#include "util/private_dirs.h"

#include "app/owned_pool/owned_pool.h"
#include "app/owned_pool/startup_pool.h"
#include "app/window/window_shell.h"
#include "commands/agents/engine_gate.h"
#include "commands/cli_tools/context.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "log/log_trim.h"
#include "platform/data_dirs.h"
#include "platform/single_instance.h"
#include "util/rt/task.h"

namespace qb::setup {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::setup";

std::shared_ptr<deep_link::InstanceChannel> listen_for_second_starts(
    const SetupOptions& options, const deep_link::DeepLinkApp& deep_links) {
  auto listen = [&]() -> Result<std::shared_ptr<deep_link::InstanceChannel>> {
    ASSIGN_OR_RETURN(auto run_dir, options.run_dir());
    TRY(create_private_dirs(run_dir));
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

rt::Task<void> database_pools(std::shared_ptr<db::PoolRegistry> registry, SetupOptions options) {
  // The start-up pool is the one the owned pool waits for and replaces.
  auto opened = co_await owned_pool::open_startup_pool(registry, options.resolve_db_path);
  (void)opened;
  owned_pool::OwnedPoolEnv env;
  env.registry = std::move(registry);
  env.resolve_db_path = options.resolve_db_path;
  co_await owned_pool::install_owned_pool(std::move(env));
}

}  // namespace

rt::SetOnce<AppHandle>& app_handle_slot() {
  static rt::SetOnce<AppHandle> slot;
  return slot;
}

void register_managed_state(ManagedState& state) {
  state.put(std::make_shared<agents::EngineGate>());
  state.put(std::make_shared<db::PoolRegistry>());
  state.put(std::make_shared<cli_tools::CliToolsState>());
}

SetupOptions default_options() {
  return SetupOptions{
      .local_data_dir = platform::local_data_dir,
      .resolve_db_path = owned_pool::resolve_db_path,
      .run_dir = platform::run_dir,
  };
}

RunningApp setup_app(const AppHandle& app, SetupOptions options) {
  RunningApp running;
  running.run_event_hooks = run_events::process_hooks();
  running.run_event_hooks.local_data_dir = options.local_data_dir;
  running.deep_links.bring_main_window_forward = app.bring_main_window_forward;

  app_handle_slot().set(app);
  running.instance_channel = listen_for_second_starts(options, running.deep_links);
  log::start_log_trim_task(platform::logs_dir);
  rt::spawn_detached("quillbark.db pools",
                     database_pools(app.state->get<db::PoolRegistry>(), options));
  return running;
}

RunningApp setup_with_window(std::shared_ptr<const ManagedState> state,
                             shell::WindowShell& window) {
  RunningApp running = setup_app(AppHandle{std::move(state), window.presenter()});
  window.set_close_requested_handler([hooks = running.run_event_hooks] {
    run_events::on_run_event(
        hooks, {run_events::RunEventKind::CloseRequested, std::string(run_events::kMainWindow)});
  });
  return running;
}

void on_exit(const RunningApp& running) {
  run_events::on_run_event(running.run_event_hooks, {run_events::RunEventKind::Exit, ""});
  if (running.instance_channel) running.instance_channel->close();
}

}  // namespace qb::setup
