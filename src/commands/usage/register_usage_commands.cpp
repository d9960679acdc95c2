/*
 * Binds the night mode switch and the two night log commands to their usage handlers. All three
 * name state and projectId before their own arguments.
 */
#include "agents/usage/night_mode_commands.h"
#include "commands/areas.h"
#include "core/command/table.h"

namespace qb::commands {

void register_usage_commands(cmd::CommandTable& table) {
  table.implement("night_mode_set", {"state", "projectId", "enabled"}, usage::night_mode_set);
  table.implement("night_log_read", {"state", "projectId", "limit"}, usage::night_log_read);
  table.implement("night_log_dismiss", {"state", "projectId", "ids"}, usage::night_log_dismiss);
}

}  // namespace qb::commands
