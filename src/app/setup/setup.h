#pragma once
// The setup step: called once, on the main thread, when the window exists and
// before its first event. It fills the process-wide slots, registers what the
// step owns, and starts the background tasks of the process, in one fixed
// order kept in setup_app(). Every task it starts is detached and logs its own
// failures; the step itself never fails.
//
//   setup::register_managed_state(*state);         // before the state is sealed
//   auto running = setup::setup_app(app);          // once the window exists
//   ... event loop ...
//   run_events::on_run_event(running.run_event_hooks, {RunEventKind::Exit});

#include <filesystem>
#include <functional>
#include <memory>

#include "app/deep_link/deep_link.h"
#include "app/deep_link/instance_channel.h"
#include "app/run_events/run_events.h"
#include "core/managed_state.h"
#include "util/error.h"
#include "util/rt/runtime.h"
#include "util/rt/set_once.h"

namespace qb::shell {
class WindowShell;
}

namespace qb::gsd {
class ChainRegistry;
}

namespace qb::capability {
class CapabilityBridge;
}

namespace qb::cmd {
class CommandTable;
}

namespace qb::setup {

// The application as code without a handle of its own reaches it.
struct AppHandle {
  std::shared_ptr<const ManagedState> state;
  // Shows and focuses the window "main"; any thread.
  std::function<void()> bring_main_window_forward{};
};

// Set by the setup step; the first value stays.
rt::SetOnce<AppHandle>& app_handle_slot();

// The objects the setup step registers: the pool registry under which the
// start-up pool and then the owned pool of quillbark.db are found, and the
// GSD admission with the kit's state and the stage chain's registry.
void register_managed_state(ManagedState& state);

// Every area's commands, bound once into `table`.
void register_commands(cmd::CommandTable& table);

struct SetupOptions {
  std::function<Result<std::filesystem::path>()> local_data_dir;
  std::function<Result<std::filesystem::path>()> resolve_db_path;
  // The folder of the instance lock, where second starts hand their links over.
  std::function<Result<std::filesystem::path>()> run_dir;
  // Awaited before the database pools open; false keeps them shut. Empty:
  // they open at once.
  std::function<rt::Task<bool>()> data_ready;
  // Told once whether the start-up pool of quillbark.db was registered, with
  // the error that kept it from being; not told when data_ready said no.
  std::function<void(Result<void>)> pools_opened;
};

// The real folders of this user.
SetupOptions default_options();

// What the running program keeps from the setup step.
struct RunningApp {
  run_events::RunEventHooks run_event_hooks;
  deep_link::DeepLinkApp deep_links;
  std::shared_ptr<deep_link::InstanceChannel> instance_channel;  // null when unavailable
  // The agents' tool bridge, once it has started; stopped at exit.
  std::shared_ptr<rt::SetOnce<std::shared_ptr<capability::CapabilityBridge>>> capability_bridge =
      std::make_shared<rt::SetOnce<std::shared_ptr<capability::CapabilityBridge>>>();
  // The GSD chain, whose background tasks are ended at exit before the
  // services they reach go.
  std::shared_ptr<gsd::ChainRegistry> chain{};
};

RunningApp setup_app(const AppHandle& app, SetupOptions options = default_options());

// The program's wiring around its window: the setup step, and the close
// request of the window as a run event. Main thread, once the window exists.
// Built into the window library (setup_window.cpp).
RunningApp setup_with_window(std::shared_ptr<const ManagedState> state, shell::WindowShell& window,
                             SetupOptions options = default_options());

// The exit run event, once the event loop has ended (the runtime still runs).
void on_exit(const RunningApp& running);

}  // namespace qb::setup
