#include "log/log_trim_task.h"
#include "log/log_trim.h"

#include "util/rt/task.h"

namespace qb::log {

namespace fs = std::filesystem;

void run_log_trim_pass(const fs::path& logs_dir) {
  prune_daily_logs(logs_dir, fs::file_time_type::clock::now());
  trim_session_logs(logs_dir, fs::file_time_type::clock::now());
  cap_session_logs(logs_dir);
}

boost::asio::awaitable<void> trim_logs(LogTrimTaskOptions options) {
  rt::Interval every(kLogTrimInterval, rt::MissedTicks::Burst, options.clock);
  for (;;) {
    co_await every.tick();
    auto dir = options.logs_dir();
    if (!dir) continue;
    // Named, not a temporary inside the co_await: g++ 12 mishandles the
    // captures of a temporary lambda there. A pass fails silently entry by
    // entry, so its result carries nothing.
    auto pass = [folder = std::move(*dir)] { run_log_trim_pass(folder); };
    auto done = co_await rt::run_blocking(std::move(pass));
    (void)done;
  }
}

void start_log_trim_task(std::function<Result<fs::path>()> logs_dir) {
  rt::spawn_detached("log trim",
                     trim_logs({.logs_dir = std::move(logs_dir), .clock = rt::Clock::steady()}));
}

}  // namespace qb::log
