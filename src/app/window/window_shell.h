#pragma once
// The window shell on Linux: one undecorated GTK window holding a WebKit web
// view that shows the embedded front end under the application scheme, with
// the command bridge between the page and the back end.
//
//   auto shell = WindowShell::build(context, handler);   // main thread
//   if (!shell) ...;                                     // no display, for one
//   (*shell)->run_event_loop();                          // until the window closes
//
// Everything GTK runs on the main thread. Other threads reach it through
// run_on_main(); replies and events may be sent from any thread and reach the
// page in the order they were sent.

#include <functional>
#include <memory>
#include <string>

#include "app/context/app_context.h"
#include "app/plugins/plugin_host.h"
#include "app/window/page_call.h"
#include "core/events/emit.h"
#include "history/time_machine/window_capture.h"
#include "platform/window/main_thread.h"
#include "util/error.h"

namespace qb::shell {

struct WindowGeometry {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool resizable = true;
};

class WindowShell {
 public:
  // Main thread only. Fails when no display can be opened. The page's
  // plug-in calls that the table grants go to `plugins`; without one, only
  // the file dialogs are offered.
  static Result<std::unique_ptr<WindowShell>> build(
      std::shared_ptr<const context::AppContext> context, CommandHandler commands,
      std::shared_ptr<plugins::PluginHost> host = nullptr);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Runs the event loop until the window is gone or quit() is called.
  void run_event_loop();
  // Any thread.
  void quit();
  // A callable that shows the window and gives it the focus, from any thread;
  // it does nothing once the shell is gone (a second start handing its links
  // over brings the running window forward).
  std::function<void()> presenter() const;
  // Main thread: a callable that adds a note to the window's title
  // (" — note"), or takes it away when empty. It may be called from any
  // thread, and does nothing once the shell is gone.
  std::function<void(std::string)> title_note() const;
  // Called on the main thread when the user asks to close the window, before
  // it closes.
  void set_close_requested_handler(std::function<void()> handler);
  // Main thread.
  WindowGeometry geometry() const;
  // Any thread: `listener` also receives every event the page receives.
  void add_event_listener(std::shared_ptr<events::EventSink> listener);
  // Main thread: the page's visible text, given to `done` on the main thread
  // ("" when there is no page).
  void page_text(std::function<void(std::string)> done) const;
  // Main thread, for checks of the real window from the development bridge:
  // runs `body` as the body of an async function in the page and gives
  // `done` its value as JSON ({"error": "..."} when it threw).
  void run_page_script(std::string body, std::function<void(std::string)> done) const;

  // Any thread: the window's pictures for the time machine (the web view's
  // visible region, the window's client area, the scale factor); it fails
  // once the shell is gone.
  std::shared_ptr<time_machine::WindowSurface> pictures() const;

  struct Impl;

 private:
  explicit WindowShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The bug-report shortcut "CommandOrControl+Shift+B": true for the press of
// B (either case) with Control and Shift and no other modifier.
bool is_bug_report_shortcut(bool control, bool shift, bool other_modifier, char32_t key);

}  // namespace qb::shell
