#include "commands/agents/agent_auth.h"
#include "commands/agents/engine_mode.h"
#include "commands/agents/session_commands.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_agents_commands(cmd::CommandTable& table) {
  table.implement("start_agent_session", {"state", "app", "agentId", "opts", "onEvent"},
                  agents::start_agent_session);
  table.implement("cancel_session", {"state", "sessionId"}, agents::cancel_session);
  table.implement("engine_mode_on_project_open", {"state", "app", "projectId"},
                  agents::engine_mode_on_project_open_command);
  table.implement("engine_mode_at_app_start", {"state", "app"},
                  agents::engine_mode_at_app_start_command);
  table.implement("agent_is_authenticated", {"state", "agentId"}, agents::agent_is_authenticated);
  table.implement("agent_auth_recheck", {"state", "agentId"}, agents::agent_auth_recheck);
  table.implement("agent_auth_status", {"state", "app", "agentId"}, agents::agent_auth_status);
  table.implement("agent_logout", {"agentId"}, agents::agent_logout);
  table.implement("agent_force_logout", {"state", "agentId"}, agents::agent_force_logout);
  table.implement("agent_validate_api_key", {"state", "agentId", "apiKey"},
                  agents::agent_validate_api_key);
}

}  // namespace qb::commands
