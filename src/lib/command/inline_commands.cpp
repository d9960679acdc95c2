#include "lib/command/areas.h"
#include "lib/command/build_info.h"
#include "lib/command/table.h"

namespace qb::cmd {

void register_inline_commands(CommandTable& table) {
  table.implement("app_build_info", {}, []() -> Result<BuildInfo> { return app_build_info(); });
}

}  // namespace qb::cmd
