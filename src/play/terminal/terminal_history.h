#pragma once
// The typed lines of a project's terminals, kept for the user only when they
// turned the history on: one append-only file per project under the local
// data folder, each line time-stamped and redacted. The preference is read
// again on every line, so turning it off stops the writes at once.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::play {

// RFC 3339 in UTC: seconds, a fraction of 3, 6 or 9 digits only when there
// is one, and "+00:00".
std::string history_time_text(std::chrono::system_clock::time_point at);

// "<time>\t<line, redacted>\n".
std::string history_record(std::chrono::system_clock::time_point at, std::string_view line);

// Appends the record to <folder>/<project id>.log (0600, never through a
// link), making the folder (0700); the id must be one plain file name.
Result<void> append_history_record(const std::filesystem::path& folder,
                                   std::string_view project_id, std::string_view record);

rt::Task<Result<void>> terminal_history_append(cmd::State<db::PoolRegistry> db,
                                               std::string project_id, std::string line);

}  // namespace qb::play
