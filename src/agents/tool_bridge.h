#pragma once
// What a session needs of the studio's tool bridge: a bearer bound to the
// session and the ports the bridge listens on. The bridge registers itself
// under this type at setup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agents {

class ToolBridgeAccess {
 public:
  virtual ~ToolBridgeAccess() = default;
  // Minted on first call; a later call keeps the session's first project.
  virtual std::string mint_session_bearer(std::string_view session_key,
                                          std::optional<std::string_view> project_id) = 0;
  virtual std::optional<std::uint16_t> bridge_port() const = 0;
  virtual std::optional<std::uint16_t> mcp_listen_port() const = 0;
};

}  // namespace qb::agents
