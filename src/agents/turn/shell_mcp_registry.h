#pragma once
// Which MCP servers an agent program reported for each of its sessions (its
// init line), for the chat shell to show: at most kShellMcpSessions sessions,
// the newest report of each, oldest first. In memory only.

#include <optional>
#include <string>
#include <vector>

#include "agents/turn/stream_reading.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::agents {
QB_JSON_RECORD(McpServerStatus, field("name", &McpServerStatus::name),
               field("status", &McpServerStatus::status))
}  // namespace qb::agents

namespace qb::agents::turn {

inline constexpr std::size_t kShellMcpSessions = 64;

// Replaces the session's report with this one, as the newest; servers
// without a usable name are left out (named_mcp_servers reads them so).
void record_shell_mcp_servers(std::string cli_session_id, std::vector<McpServerStatus> servers);

// The command (synchronous): the session's servers, none when it was never
// reported or has been pushed out.
Result<std::optional<std::vector<McpServerStatus>>> shell_session_mcp_servers(
    std::string cli_session_id);

}  // namespace qb::agents::turn
