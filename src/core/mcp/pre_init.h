#pragma once
// Connect mode reads standard input through this pump: until the client's
// initialize has passed, only initialize, ping and lines that are not JSON go
// on to the MCP service; other requests are refused here at once and
// notifications dropped. After initialize every line passes unchanged.

#include <memory>
#include <string>
#include <string_view>

#include "core/mcp/mcp_server.h"

namespace qb::mcp {

struct Screened {
  enum class Action { Forward, ForwardInitialize, Drop, Refuse } action;
  std::string refusal;  // the whole refusal line (no line feed) for Refuse
};

// The pump's decision for one line read before initialize.
Screened screen_line(std::string_view line);

// Pumps `in_fd` into `pipe_fd` until the input ends or either side fails,
// then closes `pipe_fd`. Before initialize, a line longer than `max_line` is
// refused and skipped; after it, bytes pass as they come and the service
// judges the lines.
void read_pre_init(int in_fd, int pipe_fd, std::shared_ptr<LineWriter> out,
                   std::size_t max_line = kMaxLineBytes);

}  // namespace qb::mcp
