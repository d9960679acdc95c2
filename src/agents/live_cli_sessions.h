#pragma once
// The CLI sessions that worked on a card in this run of the program, per
// (project, role): the role-turn task records each, and admission resumes a
// turn on the same card from it.
//
//   remember_live_cli_session(state, "p1", "coder", "k-1", "sid-1");
//   auto sid = live_cli_session_for(state, "p1", "coder", "k-1");   // "sid-1"

#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_state.h"

namespace qb::agents {

void remember_live_cli_session(AgentState& state, std::string_view project_id,
                               std::string_view role_name, std::string_view card_key,
                               std::string_view cli_session_id);

std::optional<std::string> live_cli_session_for(AgentState& state, std::string_view project_id,
                                                std::string_view role_name,
                                                std::string_view card_key);

}  // namespace qb::agents
