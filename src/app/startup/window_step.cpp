#include "app/startup/window_step.h"

#include <glib-unix.h>
#include <signal.h>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/command_bridge/window_command_bridge.h"
#include "app/context/app_context.h"
#if defined(QB_DEV_BRIDGE)
#include "app/dev_bridge/dev_bridge.h"
#endif
#include "app/plugins/plugin_host.h"
#include "app/setup/setup.h"
#include "app/startup/big_stack_thread.h"
#include "app/startup/command_hold.h"
#include "app/window/window_shell.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "platform/confirm_dialog.h"
#include "platform/data_dirs.h"
#include "platform/fatal_record.h"
#include "platform/message_box.h"
#include "platform/message_dialog.h"
#include "platform/open_dialog.h"
#include "platform/save_dialog.h"
#include "util/json/parse.h"
#include "util/rt/task.h"
#include "util/rt/task_group.h"

namespace qb::app {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::startup";
constexpr const char* kContextThreadName = "gen-context";
constexpr std::string_view kPreparingNote = "preparing your data\u2026";
// How long exit waits for the background tasks it cancelled.
constexpr std::chrono::seconds kTaskStopLimit{3};

// A stop the data preparation asks for wins over any later failure: its
// message and code are what the user must see.
std::optional<int> data_stop(const DataGate& data) {
  const std::optional<db::StartupStop> stop = data.wait();
  if (!stop) return std::nullopt;
  platform::startup_message_box(stop->message);
  return stop->exit_code;
}

std::atomic<bool> g_restart_requested{false};

gboolean quit_on_signal(gpointer window) {
  static_cast<shell::WindowShell*>(window)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool restart_requested() {
  return g_restart_requested.load();
}

int open_window_and_run(std::shared_ptr<DataGate> data, std::vector<std::string> start_links) {
  // Commands and background tasks run on the shared runtime from here on.
  rt::Runtime runtime;
  auto state = std::make_shared<ManagedState>();
  setup::register_managed_state(*state);
  // Commands ask the window's own dialog; it needs the event loop below.
  state->put<platform::SaveFileDialog>(platform::make_gtk_save_file_dialog());
  state->put<platform::ConfirmDialog>(platform::make_gtk_confirm_dialog());
  state->put<platform::OpenDialog>(platform::make_gtk_open_dialog());
  state->seal();
  auto table = std::make_shared<cmd::CommandTable>();
  cmd::register_all_commands(*table);

  std::shared_ptr<const context::AppContext> context;
  auto build_context = [&context] {
    context = std::make_shared<const context::AppContext>(
        context::make_app_context(context::embedded_asset_descriptor()));
  };
  switch (run_on_thread_with_stack(kContextThreadName, kContextThreadStack, build_context)) {
    case ThreadOutcome::Finished:
      break;
    case ThreadOutcome::NotCreated:
      runtime.stop_and_join();
      if (auto code = data_stop(*data)) return *code;
      return platform::stop_with_fatal_record("unable to create thread with 8MiB stack");
    case ThreadOutcome::Panicked:
      std::fprintf(stderr, "the generated context panicked during creation\n");
      std::fflush(stderr);
      runtime.stop_and_join();
      if (auto code = data_stop(*data)) return *code;
      return platform::kFatalStopExitCode;
  }

  // The page's commands wait for the application's pool; a stop the data
  // preparation asks for answers them with its message while the window closes.
  auto hold = CommandHold::make(
      command_bridge::make_command_handler(table, state),
      [](std::function<void()> job) { shell::post_to_main_loop(std::move(job)); });
  data->on_end([hold](const std::optional<db::StartupStop>& stop) {
    if (stop) hold->open(std::unexpected(Error(ErrorKind::Unavailable, stop->message)));
  });
  const shell::CommandHandler commands = hold->handler();
  // The page's exit or restart ends the event loop as closing the window does.
  auto exit_code = std::make_shared<std::atomic<int>>(0);
  auto quit_window = std::make_shared<std::function<void()>>();
  auto plugin_host = plugins::PluginHost::make({
      .pools = state->get<db::PoolRegistry>(),
      .store_dir = platform::app_local_data_dir,
      .open_dialog = state->get<platform::OpenDialog>(),
      .save_dialog = state->get<platform::SaveFileDialog>(),
      .message_dialog = platform::make_gtk_message_dialog(),
      .start_links = std::move(start_links),
      .request_exit =
          [exit_code, quit_window](plugins::ExitRequest request) {
            exit_code->store(request.code);
            if (request.restart) g_restart_requested.store(true);
            shell::post_to_main_loop([quit_window] {
              if (*quit_window) (*quit_window)();
            });
          },
  });
  auto shell = shell::WindowShell::build(context, commands, plugin_host);
  if (!shell) {
    runtime.stop_and_join();
    if (auto code = data_stop(*data)) return *code;
    QB_ERROR(kTarget, "the window shell could not be built", {"error", shell.error().message()});
    return platform::stop_with_fatal_record(
        fmt::format("error while building the application: {}", shell.error().message()));
  }
  // The time machine's pictures come from this window while it exists.
  if (auto pictures = state->get<time_machine::WindowPictures>())
    pictures->attach((*shell)->pictures());
  // Only while the preparation is slow enough to be seen: a day's first
  // backup of a large database.
  auto note = (*shell)->title_note();
  if (!data->ended()) note(std::string(kPreparingNote));
  // Main thread only; false once the shell is being taken down.
  auto window_alive = std::make_shared<bool>(true);
  *quit_window = [window_alive, window = shell->get()] {
    if (*window_alive) window->quit();
  };
  data->on_end(
      [note, window_alive, window = shell->get()](const std::optional<db::StartupStop>& stop) {
        if (!stop) {
          note("");  // queued for the main thread
          return;
        }
        shell::post_to_main_loop([window_alive, window] {
          if (*window_alive) window->quit();
        });
      });

#if defined(QB_DEV_BRIDGE)
  // Development builds only: the same front end in a browser, on request.
  std::shared_ptr<dev_bridge::DevBridge> browser_bridge = dev_bridge::start_if_requested({
      .context = context,
      .commands = commands,
      .post_to_main = [](std::function<void()> job) { shell::post_to_main_loop(std::move(job)); },
      .window_text =
          [window = shell->get()](std::function<void(std::string)> done) {
            window->page_text(std::move(done));
          },
      .window_eval =
          [window = shell->get()](std::string body, std::function<void(std::string)> done) {
            window->run_page_script(std::move(body), std::move(done));
          },
      .plugins = plugin_host,
  });
  if (browser_bridge) (*shell)->add_event_listener(browser_bridge->event_sink());
#endif

  // A stop asked from outside (kill, the session's logout, Ctrl-C) ends the
  // event loop as closing the window does, so the exit work below still runs
  // and removes what this run leaves for others to find.
  std::vector<guint> stop_sources;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP})
    stop_sources.push_back(g_unix_signal_add(sig, quit_on_signal, shell->get()));

  setup::SetupOptions options = setup::default_options();
  options.data_ready = [data] { return data->passed(); };
  options.pools_opened = [hold](Result<void> opened) { hold->open(std::move(opened)); };
  const setup::RunningApp running = setup::setup_with_window(state, **shell, std::move(options));
  (*shell)->run_event_loop();
  for (const guint source : stop_sources) g_source_remove(source);
#if defined(QB_DEV_BRIDGE)
  if (browser_bridge) browser_bridge->stop();
#endif
  setup::on_exit(running);
  *window_alive = false;
  shell->reset();
  // Background tasks get a short while to unwind (children ended, guards
  // released, records written) before the io threads stop under them.
  if (!runtime.tasks().cancel_and_wait(kTaskStopLimit))
    QB_WARN(kTarget, "background tasks still running after the stop limit",
            {"tasks", runtime.tasks().running()});
  runtime.stop_and_join();
  if (auto code = data_stop(*data)) return *code;
  return exit_code->load();
}

}  // namespace qb::app
