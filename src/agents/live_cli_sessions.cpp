/*
 * Keeps the latest CLI session id per project, role and card in a two-level map in AgentState,
 * with one mutex held for each whole read or write.
 */
#include "agents/live_cli_sessions.h"

namespace qb::agents {

void remember_live_cli_session(AgentState& state, std::string_view project_id,
                               std::string_view role_name, std::string_view card_key,
                               std::string_view cli_session_id) {
  std::lock_guard lock(state.live_cli_sessions.mutex);
  // Both subscripts create missing entries, so a second id for the same card replaces the first.
  state.live_cli_sessions
      .by_role[{std::string(project_id), std::string(role_name)}][std::string(card_key)] =
      std::string(cli_session_id);
}

std::optional<std::string> live_cli_session_for(AgentState& state, std::string_view project_id,
                                                std::string_view role_name,
                                                std::string_view card_key) {
  std::lock_guard lock(state.live_cli_sessions.mutex);
  // Uses find because a subscript would insert an empty role on a miss.
  auto role =
      state.live_cli_sessions.by_role.find({std::string(project_id), std::string(role_name)});
  if (role == state.live_cli_sessions.by_role.end()) return std::nullopt;
  auto card = role->second.find(card_key);
  if (card == role->second.end()) return std::nullopt;
  // The returned string is built before the lock is released, so later writes cannot touch it.
  return card->second;
}

}  // namespace qb::agents
