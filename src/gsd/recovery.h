#pragma once
// The recovery note: "recovery.json" in the kit's data folder, left by a
// revert that failed after the runtime folder began to change, so that
// detection can report it after a restart. Neither writing nor clearing it
// can fail the calling operation; both only log.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::gsd {

// "restore", "uninstall", "reinstall" or "validate".
struct RecoveryRecord {
  std::string failed_step;
  std::optional<std::string> pre_change_backup;
  std::chrono::system_clock::time_point at;
};

// Two-space indented: schema, failed_step, pre_change_backup (null when
// there is none), at.
std::string recovery_record_text(const RecoveryRecord& record);

void write_recovery_record(const std::filesystem::path& path, std::string_view failed_step,
                           std::optional<std::string> pre_change_backup);
void clear_recovery_record(const std::filesystem::path& path);
// "gsd install: {message}" at information level.
void log_install_note(std::string_view message);

}  // namespace qb::gsd
