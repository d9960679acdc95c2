#include "commands/agents/engine_mode.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_agents_commands(cmd::CommandTable& table) {
  table.implement("engine_mode_on_project_open", {"state", "app", "projectId"},
                  agents::engine_mode_on_project_open_command);
  table.implement("engine_mode_at_app_start", {"state", "app"},
                  agents::engine_mode_at_app_start_command);
}

}  // namespace qb::commands
