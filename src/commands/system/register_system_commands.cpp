/*
 * Binds four system commands to handlers from the platform, cmd and agents namespaces. Only
 * feature_flags_get names an argument; the other three have empty lists and so take nothing from
 * the caller.
 */
#include "commands/areas.h"
#include "commands/system/build_info.h"
#include "core/agent_ids/feature_flags.h"
#include "core/command/table.h"
#include "platform/process_memory.h"
#include "platform/reconcile_freeze.h"

namespace qb::commands {

void register_system_commands(cmd::CommandTable& table) {
  table.implement("webview_working_set_mb", {}, platform::webview_working_set_mb);
  table.implement("app_build_info", {}, cmd::app_build_info);
  table.implement("feature_flags_get", {"args"}, agents::feature_flags_get);
  table.implement("agent_reconcile_frozen", {}, platform::agent_reconcile_frozen);
}

}  // namespace qb::commands
