#include "commands/areas.h"
#include "commands/system/build_info.h"
#include "commands/system/webview_memory.h"
#include "core/command/table.h"
#include "util/rt/runtime.h"

namespace qb::commands {

void register_system_commands(cmd::CommandTable& table) {
  table.implement("app_build_info", {},
                  []() -> Result<cmd::BuildInfo> { return cmd::app_build_info(); });
  table.implement("webview_working_set_mb", {}, []() -> rt::Task<Result<sys::WebviewMemory>> {
    // Walking /proc is file work: keep it off the io threads.
    auto measure = [] { return sys::measure_webview_memory(); };
    co_return co_await rt::run_blocking(std::move(measure));
  });
}

}  // namespace qb::commands
