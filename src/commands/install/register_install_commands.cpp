/*
 * Binds the install and detection commands. Only the install run takes managed state and is
 * wrapped in this namespace; the detection and Node checks bind straight to the install code.
 */
#include "agents/install/agent_detect.h"
#include "commands/areas.h"
#include "commands/install/install_commands.h"
#include "core/command/table.h"

namespace qb::commands {

void register_install_commands(cmd::CommandTable& table) {
  table.implement("agent_install_run", {"state", "agentId"}, agent_install_run);
  table.implement("detect_agent_install_extended", {"agentId"},
                  install::detect_agent_install_extended_command);
  table.implement("node_detect", {}, install::node_detect);
  table.implement("node_prereq_check", {}, install::node_prereq_check_command);
}

}  // namespace qb::commands
