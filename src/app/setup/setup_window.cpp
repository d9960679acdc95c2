/*
 * Joins the setup step to a real window, whose presenter becomes the handle's way of bringing it
 * forward.
 */
#include <string>
#include <utility>

#include "app/setup/setup.h"
#include "app/window/window_shell.h"

namespace qb::setup {

RunningApp setup_with_window(std::shared_ptr<const ManagedState> state, shell::WindowShell& window,
                             SetupOptions options) {
  RunningApp running =
      setup_app(AppHandle{std::move(state), window.presenter()}, std::move(options));
  // Copied after setup_app has filled the hooks in, so the handler does not depend on running.
  window.set_close_requested_handler([hooks = running.run_event_hooks] {
    run_events::on_run_event(
        hooks, {run_events::RunEventKind::CloseRequested, std::string(run_events::kMainWindow)});
  });
  return running;
}

}  // namespace qb::setup
