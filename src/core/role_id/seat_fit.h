#pragma once
// Whether a seat's agent may hold a read-only role (Lead, Reviewer,
// Researcher): an agent that cannot be kept from editing files, or one this
// build does not know, is refused with a sentence for the user.

#include <optional>
#include <string>
#include <string_view>

#include "core/role_id/role_id.h"

namespace qb::agents {

struct ReadOnlyRefusal {
  std::string agent_id;  // normalised
  std::string message;
  bool unknown = false;
};

bool is_read_only_role(const RoleId& role);

// "the Lead", "the Coder", ...; a custom role gives "this role".
std::string role_phrase(const RoleId& role);

// None when the role is not read-only or the agent may hold it; Copilot
// holds one only when `copilot_probe` says it may.
std::optional<ReadOnlyRefusal> read_only_seat_fit(std::string_view agent_id, const RoleId& role,
                                                  bool read_only,
                                                  std::optional<bool> copilot_probe);
// As read_only_seat_fit without a probe.
std::optional<ReadOnlyRefusal> seat_fit_check(std::string_view agent_id, const RoleId& role,
                                              bool read_only);

// None for a writer role or an agent that may hold the role.
std::optional<ReadOnlyRefusal> read_only_seat_refusal(std::string_view agent_id,
                                                      const RoleId& role);

// The fit check as admission asks it before parking a card: applied
// unchanged, with no caller override.
std::optional<ReadOnlyRefusal> seat_fit_refusal(std::string_view agent_id, const RoleId& role);

// The refusal verdict for the seat's agent in a role configuration text.
bool seat_is_refused(std::string_view role_config, std::string_view seat_key, const RoleId& role);

}  // namespace qb::agents
