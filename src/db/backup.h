#pragma once
// The start-up backup: one checked, dated copy of quillbark.db per day, made
// under a partial name and renamed only once it passed and is on disk; the
// three newest copies are kept and every attempt is logged in
// backups/backup-log.ndjson. Nothing opens the data before it is done, so the
// copy is a page copy and its check the quick one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace qb::db {

struct BackupCheck {
  std::vector<std::string> integrity;
  std::uint64_t foreign_key_violations = 0;
  std::optional<std::int64_t> max_migration;
  std::uint64_t bytes = 0;

  bool integrity_ok() const { return integrity.size() == 1 && integrity.front() == "ok"; }
  bool passes() const { return integrity_ok() && foreign_key_violations == 0; }
  std::string integrity_text() const;
};

// How deeply check_backup_copy looks at a file.
enum class CheckDepth {
  // "PRAGMA integrity_check", then the foreign-key check: also every index
  // entry against its row, which on a large ledger costs ten times the rest.
  full,
  // "PRAGMA quick_check" (every page, record and constraint, but not the
  // index contents) beside the foreign-key check, on two connections at once.
  quick,
};

// Read-only soundness check of a database file.
Result<BackupCheck> check_backup_copy(const std::filesystem::path& path,
                                      CheckDepth depth = CheckDepth::full);

// A consistent copy of `source` written to `destination` (which must not exist
// yet), then checked.
Result<BackupCheck> vacuum_into_backup(const std::filesystem::path& source,
                                       const std::filesystem::path& destination);

// The day's start-up copy: the pages of `source` as one read transaction sees
// them, written to `destination` (which must not exist yet) and checked with
// CheckDepth::quick. With an empty write-ahead log the checks read the very
// bytes being copied while the copy is made, and the copy is read back
// against them: it passes only as a byte-for-byte equal of what passed.
// Otherwise the online backup copies and the copy itself is checked. Either
// way the copy is on disk before this returns. An error when the copy cannot
// be made, compared or flushed, or the check cannot run.
Result<BackupCheck> page_copy_backup(const std::filesystem::path& source,
                                     const std::filesystem::path& destination);

// Reads the copy `out` back against the first `size` bytes of the source
// `in` as the checks saw them (the header's format bytes marked as the
// copy's): the check of those bytes holds for the copy only when the two are
// equal. An error names the first chunk that differs.
Result<void> compare_copy(int in, std::int64_t size, int out);

// Removes an unfinished copy and its -journal, -wal and -shm companions.
void delete_partial_backup(const std::filesystem::path& partial);

// Keeps the three dated copies whose names sort last.
void prune_backups(const std::filesystem::path& backup_dir);

inline constexpr std::string_view kBackupLogName = "backup-log.ndjson";

// The backup of the data folder `data_dir` at the local time `now`.
Result<void> boot_db_backup_in(const std::filesystem::path& data_dir,
                               std::chrono::system_clock::time_point now);
// The start-up step: resolves the data folder itself.
Result<void> boot_db_backup();

inline constexpr std::string_view kBackupFailedMessage =
    "Quillbark could not make a checked backup of your data, so it stopped before it opened your "
    "data. Nothing was changed.";

}  // namespace qb::db
