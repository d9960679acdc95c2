#include "app/startup/window_step.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "app/command_bridge/window_command_bridge.h"
#include "app/context/app_context.h"
#include "app/setup/setup.h"
#include "app/startup/big_stack_thread.h"
#include "app/window/window_shell.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/managed_state.h"
#include "log/log.h"
#include "platform/fatal_record.h"
#include "platform/save_dialog.h"
#include "util/json/parse.h"
#include "util/rt/task.h"

namespace qb::app {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::startup";
constexpr const char* kContextThreadName = "gen-context";

}  // namespace

int open_window_and_run() {
  // Commands and background tasks run on the shared runtime from here on.
  rt::Runtime runtime;
  auto state = std::make_shared<ManagedState>();
  setup::register_managed_state(*state);
  // Commands ask the window's own dialog; it needs the event loop below.
  state->put<platform::SaveFileDialog>(platform::make_gtk_save_file_dialog());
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
      return platform::stop_with_fatal_record("unable to create thread with 8MiB stack");
    case ThreadOutcome::Panicked:
      std::fprintf(stderr, "the generated context panicked during creation\n");
      std::fflush(stderr);
      runtime.stop_and_join();
      return platform::kFatalStopExitCode;
  }

  auto shell =
      shell::WindowShell::build(context, command_bridge::make_command_handler(table, state));
  if (!shell) {
    QB_ERROR(kTarget, "the window shell could not be built", {"error", shell.error().message()});
    runtime.stop_and_join();
    return platform::stop_with_fatal_record(
        fmt::format("error while building the application: {}", shell.error().message()));
  }
  const setup::RunningApp running = setup::setup_with_window(state, **shell);
  (*shell)->run_event_loop();
  setup::on_exit(running);
  shell->reset();
  runtime.stop_and_join();
  return 0;
}

}  // namespace qb::app
