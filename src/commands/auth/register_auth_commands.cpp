/*
 * Binds no commands; the definition satisfies the "auth" row of kAreas.
 */
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_auth_commands(cmd::CommandTable& table) {
  (void)table;
}

}  // namespace qb::commands
