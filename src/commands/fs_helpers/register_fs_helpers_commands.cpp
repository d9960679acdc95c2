#include <fmt/format.h>

#include "commands/areas.h"
#include "commands/fs_helpers/is_directory.h"
#include "core/command/table.h"
#include "util/rt/runtime.h"

namespace qb::commands {

void register_fs_helpers_commands(cmd::CommandTable& table) {
  table.implement("is_directory", {"path"}, [](std::string path) -> rt::Task<Result<bool>> {
    auto stat = [path] { return fs_helpers::is_directory(path); };
    auto result = co_await rt::run_blocking(std::move(stat));
    if (!result && result.error().kind() == ErrorKind::Internal)
      co_return fail(ErrorKind::Internal,
                     fmt::format("stat failed for {}: background task failed", path));
    co_return result;
  });
}

}  // namespace qb::commands
