/*
 * Keeps one list for all sessions under a mutex; snapshots are copies, usable without the lock.
 */
#include "agents/status/mcp_server_states.h"

#include <algorithm>

namespace qb::agents {

void McpServerStates::replace_session(std::string_view cli_session_id,
                                      std::vector<McpServerState> servers) {
  std::lock_guard lock(mutex_);
  // Erasing before appending moves a session that reports again to the newest end, so the cap
  // reaches it last.
  std::erase_if(entries_,
                [&](const McpServerState& e) { return e.cli_session_id == cli_session_id; });
  for (auto& server : servers) entries_.push_back(std::move(server));
  while (entries_.size() > kMcpServerStatesKept) entries_.pop_front();
}

std::vector<McpServerState> McpServerStates::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace qb::agents
