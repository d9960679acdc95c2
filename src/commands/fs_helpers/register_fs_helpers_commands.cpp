/*
 * Binds "is_directory" to the command in project_files, not to the fs_helpers function of the same
 * name.
 */
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/project_files/is_directory.h"

namespace qb::commands {

void register_fs_helpers_commands(cmd::CommandTable& table) {
  table.implement("is_directory", {"path"}, project_files::is_directory_command);
}

}  // namespace qb::commands
