/*
 * Binds the five registration commands to the names the front end calls. Each list holds one
 * argument name per handler parameter, in parameter order, so "backupId" fills backup_id and
 * "onProgress" the channel; changing a signature means changing its list.
 */
#include "commands/areas.h"
#include "commands/cli_tools/cli_tools_commands.h"
#include "core/command/table.h"

namespace qb::commands {

void register_cli_tools_commands(cmd::CommandTable& table) {
  table.implement("cli_tools_status", {"state"}, cli_tools_status);
  table.implement("cli_tools_request_confirmation", {"app", "state", "action", "clis"},
                  cli_tools_request_confirmation);
  table.implement("cli_tools_add", {"state", "clis", "token", "onProgress"}, cli_tools_add);
  table.implement("cli_tools_remove", {"state", "cli", "token", "onProgress"}, cli_tools_remove);
  table.implement("cli_tools_restore", {"state", "cli", "backupId", "token", "onProgress"},
                  cli_tools_restore);
}

}  // namespace qb::commands
