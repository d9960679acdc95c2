#pragma once
// The studio's own MCP endpoint: the tool server's catalogue and handler
// served over streamable HTTP at http://127.0.0.1:<port>/mcp, so that agents
// the studio launches can reach the tools without a quillbark-mcp child.
// Every tool call still travels to the bridge's /invoke with the bearer of
// the HTTP request that carried it, so the project, the permission tiers and
// the prompts are those of that bearer.
//
// Sessions: an initialize without Mcp-Session-Id opens one and names it in
// the answer's Mcp-Session-Id; later requests carry it (none: 400, unknown:
// 404); DELETE ends it. Answers are single JSON bodies: there is no event
// stream, so GET is 405. The Host must name loopback (localhost, 127.0.0.1,
// [::1]) and an Origin, when sent, too; otherwise 403, so that a web page
// cannot reach the endpoint through DNS rebinding.
//
// Anyone on this machine can connect without a bearer, so what a peer can
// hold is bounded: connections (beyond the cap a new peer waits in the
// system's queue until a connection waiting for a request is closed for it:
// one that never sent any first, then the one that has waited longest), how
// long a connection may sit idle, and sessions (the least recently used one
// ends when a new one would pass the cap; unused ones expire). A failed
// accept never ends the endpoint: it waits and accepts again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace qb::capability {

struct McpHttpLimits {
  std::size_t max_connections = 256;
  // A connection with no request for this long is closed; a tool call's wait
  // for its answer is not bounded by it.
  std::chrono::milliseconds idle{10'000};
  std::size_t max_sessions = 1000;
  // A session that no request has used for this long ends.
  std::chrono::milliseconds session_idle{std::chrono::hours(1)};
  // Tool calls waiting on the bridge at once (mcp::kMaxConcurrentCalls);
  // beyond it a call is answered "server busy".
  std::size_t max_calls = 32;
};

class McpHttpHost {
 public:
  virtual ~McpHttpHost() = default;
  virtual std::uint16_t port() const = 0;
  // Stops serving: cancels the connections and waits a little for them to
  // end (only cancels when called on an io thread). Idempotent. Tool calls
  // already forwarding to the bridge run on to their end on their own.
  virtual void stop() = 0;
};

// Binds 127.0.0.1 at a port the system picks and serves on the runtime's
// strands until stopped; tool calls go to the bridge at `bridge_port`, at
// most mcp::kMaxConcurrentCalls at once (beyond it a call is answered
// "server busy").
//
// `bearer_known` tells a bearer the studio gave out: a session that carried
// one on a tool call is an agent's and is never ended to make room, so
// sessions opened without one cannot push it out. Beyond the cap with none
// to end, a new session is refused.
Result<std::shared_ptr<McpHttpHost>> start_mcp_http_host(
    std::uint16_t bridge_port, McpHttpLimits limits = {},
    std::function<bool(std::string_view)> bearer_known = {});

}  // namespace qb::capability
