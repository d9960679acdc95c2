#include "commands/areas.h"
#include "commands/project/git_save.h"
#include "core/command/table.h"

namespace qb::commands {

void register_project_commands(cmd::CommandTable& table) {
  table.implement("workspace_save_to_history", {"app", "projectId", "message", "paths"},
                  workspace_save_to_history);
}

}  // namespace qb::commands
