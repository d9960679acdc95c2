#include "commands/areas.h"
#include "commands/fs_helpers/is_directory.h"
#include "core/command/table.h"

namespace qb::commands {

void register_fs_helpers_commands(cmd::CommandTable& table) {
  table.implement("is_directory", {"path"}, fs_helpers::is_directory_command);
}

}  // namespace qb::commands
