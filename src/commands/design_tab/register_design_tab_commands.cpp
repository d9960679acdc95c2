/*
 * Binds the single design command to its handler in the board code, passing only the projectId.
 */
#include "board/design_gate.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_design_tab_commands(cmd::CommandTable& table) {
  table.implement("design_authoring_status", {"projectId"}, course::design_authoring_status);
}

}  // namespace qb::commands
