#pragma once
// The MCP servers the agent programs of shell sessions reported at their
// start, for all sessions together: the newest 64 entries.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents {

struct McpServerState {
  std::string cli_session_id;
  std::string name;
  std::string status;
  friend bool operator==(const McpServerState&, const McpServerState&) = default;
};

inline constexpr std::size_t kMcpServerStatesKept = 64;

class McpServerStates {
 public:
  // The session's earlier entries go; `servers` (its session id set) go on
  // at the end, then the oldest beyond the cap go.
  void replace_session(std::string_view cli_session_id, std::vector<McpServerState> servers);
  std::vector<McpServerState> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<McpServerState> entries_;
};

}  // namespace qb::agents
