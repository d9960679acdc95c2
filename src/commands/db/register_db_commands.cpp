/*
 * Binds the two maintenance commands; in both, "state" names the pool registry that is the
 * handler's only parameter.
 */
#include "commands/areas.h"
#include "commands/db/maintenance.h"
#include "core/command/table.h"

namespace qb::commands {

void register_db_commands(cmd::CommandTable& table) {
  table.implement("db_retention_run_now", {"state"}, db_maintenance::db_retention_run_now);
  table.implement("db_fts_rebuild", {"state"}, db_maintenance::db_fts_rebuild);
}

}  // namespace qb::commands
