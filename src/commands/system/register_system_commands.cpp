#include "commands/areas.h"
#include "commands/system/build_info.h"
#include "core/command/table.h"
#include "platform/process_memory.h"

namespace qb::commands {

void register_system_commands(cmd::CommandTable& table) {
  table.implement("webview_working_set_mb", {}, platform::webview_working_set_mb);
  table.implement("app_build_info", {}, cmd::app_build_info);
}

}  // namespace qb::commands
