#pragma once
// A development-only way into the running program from an ordinary browser:
// the same front end, served on 127.0.0.1, talks to the same command handler
// and hears the same events as the window's page, over one WebSocket per page.
// Built only into development builds (QB_DEV_BRIDGE) and started only when
// QUILLBARK_DEV_BRIDGE=1.
//
// Access needs the per-run token: the URL carries it once
// (http://127.0.0.1:<port>/?token=<hex>), the bridge answers with a cookie
// for that origin and every later request, the page's script and the
// WebSocket must present it. Requests naming another host, and WebSockets
// opened from another origin, are refused.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/context/app_context.h"
#include "app/plugins/plugin_host.h"
#include "app/window/page_call.h"
#include "core/events/emit.h"
#include "util/error.h"

namespace qb::dev_bridge {

inline constexpr const char* kEnableVariable = "QUILLBARK_DEV_BRIDGE";
// When set, the bridge's URL is written to this file (readable by its owner
// only) instead of standard error.
inline constexpr const char* kUrlFileVariable = "QUILLBARK_DEV_BRIDGE_URL_FILE";

// What peers may hold before they show the token: HTTP connections (beyond
// the cap they wait in the system's queue) and how long one may sit idle.
// A page's WebSocket is not counted: only a token holder opens one.
struct Limits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle{10'000};
};

struct Options {
  std::shared_ptr<const context::AppContext> context;
  // Called on the main thread, as the window calls it.
  shell::CommandHandler commands;
  // Runs a job on the main thread.
  std::function<void(std::function<void()>)> post_to_main;
  // Main thread: the window page's visible text, for checks of the real
  // window from a browser session ("plugin:dev|window_text").
  std::function<void(std::function<void(std::string)>)> window_text;
  // Main thread: runs a script in the window's page ("plugin:dev|window_eval"
  // {script}), so a browser session can drive the real window in checks; the
  // answer is the script's value as JSON.
  std::function<void(std::string, std::function<void(std::string)>)> window_eval;
  // The window's plug-ins: a call the page's permission table grants runs
  // here as it would in the window.
  std::shared_ptr<plugins::PluginHost> plugins;
  Limits limits{};
};

class DevBridge {
 public:
  // Listens on 127.0.0.1 at a port the system picks, served on a strand of
  // the installed runtime; stop() it before the runtime stops.
  static Result<std::shared_ptr<DevBridge>> start(Options options);
  ~DevBridge();
  DevBridge(const DevBridge&) = delete;
  DevBridge& operator=(const DevBridge&) = delete;

  // The URL that opens the front end, token included.
  std::string url() const;
  // Receives every event, for the pages connected to the bridge.
  std::shared_ptr<events::EventSink> event_sink() const;
  void stop();

  struct Impl;

 private:
  explicit DevBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// True when the environment asks for the bridge.
bool requested();
// Starts the bridge when asked and publishes its URL; logs and goes on
// without it when it cannot start.
std::shared_ptr<DevBridge> start_if_requested(Options options);

}  // namespace qb::dev_bridge
