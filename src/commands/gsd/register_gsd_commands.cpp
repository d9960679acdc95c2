#include "commands/areas.h"
#include "commands/gsd/kit/detect.h"
#include "commands/gsd/kit/node.h"
#include "commands/gsd/kit/pin.h"
#include "core/command/table.h"

namespace qb::commands {

void register_gsd_commands(cmd::CommandTable& table) {
  table.implement("gsd_pinned", {}, gsd::gsd_pinned);
  table.implement("gsd_detect", {"state", "projectPath"}, gsd::gsd_detect);
  table.implement("gsd_detect_runtimes", {}, gsd::gsd_detect_runtimes);
  table.implement("gsd_node_check", {}, gsd::gsd_node_check);
}

}  // namespace qb::commands
