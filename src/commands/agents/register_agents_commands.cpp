#include "commands/agents/session_commands.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_agents_commands(cmd::CommandTable& table) {
  table.implement("start_agent_session", {"state", "app", "agentId", "opts", "onEvent"},
                  agents::start_agent_session);
  table.implement("cancel_session", {"state", "sessionId"}, agents::cancel_session);
}

}  // namespace qb::commands
