#include "commands/areas.h"
#include "commands/system/build_info.h"
#include "commands/system/webview_memory.h"
#include "core/command/table.h"

namespace qb::commands {

void register_system_commands(cmd::CommandTable& table) {
  table.implement("webview_working_set_mb", {}, sys::webview_working_set_mb);
  table.implement("app_build_info", {}, cmd::app_build_info);
}

}  // namespace qb::commands
