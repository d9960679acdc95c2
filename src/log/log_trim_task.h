#pragma once
// The hourly log trim as a task, with its folder and clock injectable.

#include "util/error.h"
#include "util/rt/interval.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace qb::log {

struct LogTrimTaskOptions {
  // Resolved again on every pass; a failure skips the pass.
  std::function<Result<std::filesystem::path>()> logs_dir;
  std::shared_ptr<rt::Clock> clock;
};

// One pass: prune_daily_logs, the size trim, cap_session_logs.
void run_log_trim_pass(const std::filesystem::path& logs_dir);

// Runs a pass on every tick of an hourly interval whose first tick is at once;
// never ends on its own. The file work runs on a blocking thread.
boost::asio::awaitable<void> trim_logs(LogTrimTaskOptions options);

}  // namespace qb::log
