#pragma once
// Restore of quillbark.db from a backup file, served by the one-shot
// command-line option --restore-backup. The previous live files go to a new
// restore-aside-<time> folder; every failure undoes the moves made so far.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::db {

inline constexpr std::string_view kRestoreOption = "--restore-backup";

// 0 restored, 1 failed for a reason, 2 no backup named, 3 backup newer than
// this build, 4 backup failed its check, 5 live files in use.
struct RestoreOutcome {
  int exit_code = 1;
  std::string message;  // the sentence for the start-up message box
};

bool is_restore_arg(std::string_view arg);
// Code 2 when the option names no backup file: told before anything else is
// looked at, a running studio included.
std::optional<RestoreOutcome> restore_name_refusal(std::span<const std::string> args);
bool is_file_in_use_error(const std::error_code& error);

// Exit code 4, for a sound SQLite file that holds no Quillbark data: restored,
// it would be migrated into an empty database on the next start.
inline constexpr std::string_view kNotQuillbarkDataMessage =
    "This file is not a Quillbark backup: it does not hold Quillbark's tables. Nothing was "
    "changed.";

// The message of an outcome without a variable part (2, 3, 4 and 5).
std::string restore_message(int exit_code);

void move_back_from_aside(const std::filesystem::path& data_dir,
                          const std::filesystem::path& aside_dir,
                          const std::vector<std::string>& moved);

// The restore against the data folder `data_dir`. Returns nullopt when no
// argument asks for a restore. `args` holds the program path first.
std::optional<RestoreOutcome> restore_backup_in(std::span<const std::string> args,
                                                const std::filesystem::path& data_dir,
                                                std::int64_t newest_migration,
                                                std::chrono::system_clock::time_point now);

// The start-up option: resolves the data folder and logs the outcome. The
// caller shows the message and ends the process with the exit code.
std::optional<RestoreOutcome> restore_backup(std::span<const std::string> args);

}  // namespace qb::db
