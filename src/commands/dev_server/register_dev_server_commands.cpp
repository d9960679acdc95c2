/*
 * Binds the dev server commands to their handlers in the play code. Start and stop take the
 * managed state, while the label command works from the payload alone.
 */
#include "commands/areas.h"
#include "core/command/table.h"
#include "play/dev_server/dev_server.h"

namespace qb::commands {

void register_dev_server_commands(cmd::CommandTable& table) {
  table.implement("dev_server_start", {"state", "payload", "events", "expectedFingerprint"},
                  play::dev_server_start);
  table.implement("dev_server_stop", {"state", "serverId"}, play::dev_server_stop);
  table.implement("dev_server_command_label", {"payload"}, play::dev_server_command_label);
}

}  // namespace qb::commands
