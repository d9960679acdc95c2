#pragma once
// Bringing a recording of a play session into the project: the picked MP4 or
// WebM file is copied into the recordings folder through a partial file with
// progress and a cancel switch, its length is read from its header, and a
// playtest review item is saved for it. Nothing half-done survives an import:
// the partial file is removed on every way out, the recording again when its
// item cannot be saved.
//
// The worker blocks; every outside operation comes through ImportEnv, so the
// dialog, the source, the disk and the clock can be the program's or a test's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json/record.h"
#include "util/unique_fd.h"
#include "workspace/media/playtest_sessions.h"

namespace qb::workspace {

struct ImportProgress {
  std::string project_id;
  std::string import_id;
  std::uint64_t copied = 0;
  std::uint64_t total = 0;

  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};
QB_JSON_RECORD(ImportProgress, field("projectId", &ImportProgress::project_id),
               field("importId", &ImportProgress::import_id),
               field("copied", &ImportProgress::copied), field("total", &ImportProgress::total))

struct ImportAnswer {
  std::string state;  // "imported", "cancelled", "refused"
  std::string import_id;
  std::optional<std::string> code;
  std::optional<SessionEntry> session;
};
QB_JSON_RECORD(ImportAnswer, field("state", &ImportAnswer::state),
               field("importId", &ImportAnswer::import_id), field("code", &ImportAnswer::code),
               field("session", &ImportAnswer::session))

struct ImportSource {
  UniqueFd fd;
  std::uint64_t size = 0;
};

using PickFn = std::function<std::optional<std::filesystem::path>()>;
using OpenSourceFn = std::function<std::expected<ImportSource, std::string>(const std::filesystem::path&)>;
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
using ProgressFn = std::function<void(const ImportProgress&)>;
using WallClockFn = std::function<std::chrono::system_clock::time_point()>;
using TicksFn = std::function<std::chrono::steady_clock::time_point()>;

struct ImportEnv {
  PickFn pick;
  OpenSourceFn open;
  FreeSpaceFn free_space;
  ProgressFn progress;
  WallClockFn clock;
  TicksFn ticks;  // the progress throttle's clock
  std::uint64_t size_limit = 2147483648;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds progress_interval{250};
};

// Opens a picked path for reading: a plain file only, never through a link.
std::expected<ImportSource, std::string> open_import_source(const std::filesystem::path& path);
// The free bytes of the disk that holds `folder` (statvfs), or none.
std::optional<std::uint64_t> free_space_of(const std::filesystem::path& folder);

// "s_" + UTC time as %Y%m%dT%H%M%SZ + "_" + four characters of a new UUID.
std::string new_session_id(std::chrono::system_clock::time_point at);

ImportAnswer run_playtest_import(const std::filesystem::path& root, const std::string& project_id,
                                 const std::string& import_id, const ImportEnv& env);

// The running imports' cancel switches, by project and import id.
void register_import(const std::string& project_id, const std::string& import_id,
                     std::shared_ptr<std::atomic<bool>> cancel);
void unregister_import(const std::string& project_id, const std::string& import_id);
// True when a running import was found and told to stop.
bool cancel_import(const std::string& project_id, const std::string& import_id);

}  // namespace qb::workspace
