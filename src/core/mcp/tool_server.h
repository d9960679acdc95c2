#pragma once
// The tool server's handler state, filled once by the run mode, and what one
// MCP request carries to the forwarder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mcp/connect.h"
#include "core/mcp/http_post.h"

namespace qb::mcp {

struct ToolServer {
  // Environment mode: QUILLBARK_BRIDGE_BEARER. Empty in connect mode.
  std::string bearer;
  std::shared_ptr<const HttpClient> client;
  // Present exactly in connect mode.
  std::shared_ptr<ConnectState> connect;
  std::optional<std::string_view> instructions;
  std::uint16_t bridge_port = 0;
  // Over HTTP every call brings its own bearer: a call without one, or with
  // one the studio refuses, is answered as a tool error.
  bool bearer_per_request = false;
};

struct RequestContext {
  // `clientInfo.name` of the client's initialize, when it was text.
  std::optional<std::string> client_name;
  // The Authorization header of an MCP request that came over HTTP.
  std::optional<std::string> authorization;
  // Told while the call waits on the studio (the tool server's reader hands
  // its input on then).
  WhileWaiting* while_waiting = nullptr;
};

}  // namespace qb::mcp
