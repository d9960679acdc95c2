/*
 * Keeps the latest server report of each session in one process-wide deque, with a single mutex
 * guarding both recording and lookup.
 */
#include "agents/turn/shell_mcp_registry.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace qb::agents::turn {

namespace {

struct Entry {
  std::string session;
  std::vector<McpServerStatus> servers;
};

struct Registry {
  std::mutex mutex;
  std::deque<Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void record_shell_mcp_servers(std::string cli_session_id, std::vector<McpServerStatus> servers) {
  std::erase_if(servers, [](const McpServerStatus& s) { return s.name.empty(); });
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The old report goes first, so a repeated session moves to the back and pushes nobody out; at
  // 64 sessions, a new one drops the front. It must also precede the move of the id below.
  std::erase_if(r.entries, [&](const Entry& e) { return e.session == cli_session_id; });
  r.entries.push_back({std::move(cli_session_id), std::move(servers)});
  while (r.entries.size() > kShellMcpSessions) r.entries.pop_front();
}

Result<std::optional<std::vector<McpServerStatus>>> shell_session_mcp_servers(
    std::string cli_session_id) {
  std::optional<std::vector<McpServerStatus>> servers;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = std::find_if(r.entries.begin(), r.entries.end(),
                                    [&](const Entry& e) { return e.session == cli_session_id; });
    // Copied under the lock. A session reported with no servers gives an empty list, not none.
    if (found != r.entries.end()) servers = found->servers;
  }
  return servers;
}

}  // namespace qb::agents::turn
