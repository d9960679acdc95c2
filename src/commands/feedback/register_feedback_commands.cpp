#include "commands/areas.h"
#include "core/command/table.h"
#include "log/log_tail.h"
#include "platform/data_dirs.h"

namespace qb::commands {

namespace {

// No logs folder is no lines, like every other failure of the tail.
Result<std::vector<std::string>> feedback_read_log_tail() {
  auto folder = platform::logs_dir();
  if (!folder) return std::vector<std::string>{};
  return log::read_log_tail(*folder);
}

}  // namespace

void register_feedback_commands(cmd::CommandTable& table) {
  table.implement("feedback_read_log_tail", {}, feedback_read_log_tail);
}

}  // namespace qb::commands
