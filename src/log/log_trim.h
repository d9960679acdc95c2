#pragma once
// Keeps the logs folder within fixed limits: daily files older than seven days
// are removed, session logs over 64 MiB are cut to their last 64 MiB of whole
// lines, and only the newest 50 session logs within 100 MiB are kept. Every
// operation is silent: failures skip the entry and are otherwise ignored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "util/error.h"

namespace qb::log {

inline constexpr std::chrono::seconds kLogTrimInterval{3600};
inline constexpr std::chrono::seconds kDailyLogMaxAge{604'800};
inline constexpr std::uintmax_t kSessionLogTrimAbove = 67'108'864;
inline constexpr std::chrono::seconds kSessionLogQuietTime{600};
inline constexpr std::size_t kSessionLogsKept = 50;
inline constexpr std::uintmax_t kSessionLogsTotal = 104'857'600;

// Starts the hourly pass (prune, size trim, cap) as a detached task on the
// current runtime; the first pass runs at once. `logs_dir` is resolved again
// on every pass; a failure skips the pass. Call from within the runtime.
void start_log_trim_task(std::function<Result<std::filesystem::path>()> logs_dir);

void prune_daily_logs(const std::filesystem::path& logs_dir, std::filesystem::file_time_type now);
void trim_session_logs(const std::filesystem::path& logs_dir, std::filesystem::file_time_type now);
void cap_session_logs(const std::filesystem::path& logs_dir);

}  // namespace qb::log
