#pragma once
// Starting the capability bridge: binds the loopback listener (127.0.0.1, a
// port the system picks) on the runtime, records the port, mints the connect secret, writes the
// handoff file and accepts bridge connections from loopback peers until it is stopped.
//
//   auto bridge = start_capability_bridge(state, app, {});   // error: no agent tools this run
//   ...
//   (*bridge)->stop();                                         // at exit

#include <cstdint>
#include <functional>
#include <memory>

#include "capability/bridge_http.h"
#include "capability/capability_state.h"
#include "capability/handoff_file.h"
#include "capability/mcp_http.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::capability {

inline constexpr std::string_view kBridgeFailedLine =
    "capability bridge listener failed to bind/serve (quillbark.* tools unavailable this session)";

struct BridgeStartOptions {
  // Where the handoff file goes; an error skips it.
  std::function<Result<HandoffPlace>()> handoff_place = default_handoff_place;
  BridgeLimits limits{};
  McpHttpLimits mcp_limits{};
  // The prompt host; the studio's event host when null.
  std::shared_ptr<class CapabilityHost> host;
};

class CapabilityBridge {
 public:
  virtual ~CapabilityBridge() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting, cancels the connections and waits a little for them
  // (only cancels on an io thread), and drops what the state holds of the
  // application. Idempotent.
  virtual void stop() = 0;
};

// Fails only when the bridge listener cannot be bound or its port read;
// nothing else of the bridge then exists in this run.
Result<std::shared_ptr<CapabilityBridge>> start_capability_bridge(
    std::shared_ptr<CapabilityState> state, std::shared_ptr<const ManagedState> app,
    BridgeStartOptions options = {});

// The same from a task on an io thread: the sockets are made there and only
// the handoff file is written on a blocking thread, so no blocking job is
// still creating sockets when the runtime tears its io services down.
rt::Task<Result<std::shared_ptr<CapabilityBridge>>> start_capability_bridge_on_runtime(
    std::shared_ptr<CapabilityState> state, std::shared_ptr<const ManagedState> app,
    BridgeStartOptions options = {});

}  // namespace qb::capability
