#pragma once
// The agent that holds a seat of a project's role configuration.

#include <string>
#include <string_view>

namespace qb::agents {

inline constexpr std::string_view kDefaultSeatAgent = "claude";

// The seat entry's "agent" text exactly as stored; "claude" when the text is
// not JSON, has no such seat, or the seat names no agent text.
std::string role_seat_agent_id(std::string_view role_config, std::string_view seat_key);

}  // namespace qb::agents
