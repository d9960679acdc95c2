#pragma once
// The agent that holds a seat of a project's role configuration.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agent_ids/agent_id.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

inline constexpr std::string_view kDefaultSeatAgent = "claude";

// The seat entry's "agent" text exactly as stored; "claude" when the text is
// not JSON, has no such seat, or the seat names no agent text.
std::string role_seat_agent_id(std::string_view role_config, std::string_view seat_key);

// The seat's "providerId" when it is a non-empty text.
std::optional<std::string> seat_provider_id(std::string_view role_config,
                                            std::string_view seat_key);

// The seat agent compared exactly with the known ids; anything else
// ("Codex" included) is the claude kind.
AgentId seat_agent_kind(std::string_view role_config, std::string_view seat_key);

// Which command-line program a seat needs: a program name, none (an
// OpenAI-compatible endpoint is reached without one), or an unrecognised
// agent (the caller looks for a program of that same name).
struct NoProgramNeeded {};
struct UnrecognisedAgent {};
using SeatProgram = std::variant<std::string, NoProgramNeeded, UnrecognisedAgent>;
SeatProgram agent_cli_for_seat(std::string_view agent_id,
                               std::optional<std::string_view> provider_wire_family);

// The first seat key, in ascending byte order, whose role is `role`.
std::optional<std::string> seat_key_for_role(std::string_view role_config, const RoleId& role);

}  // namespace qb::agents
