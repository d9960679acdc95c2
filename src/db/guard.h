#pragma once
// The start-up guard of quillbark.db: the read-only primitives, the refusal of
// a database written by a newer build, and the repair of migration checksums
// recorded with CR LF line ends. Everything here runs on the start-up thread
// before any pool exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "util/error.h"

namespace qb::db {

inline constexpr std::string_view kDbFileName = "quillbark.db";

// A reason for start-up to stop: the sentence for the start-up message box and
// the process's exit code.
struct StartupStop {
  int exit_code = 1;
  std::string message;
};

// Opens an existing file read-only, as a file from outside: defensive mode and
// no trusted schema. Error: "open {path} read-only: {driver error}".
Result<Connection> open_read_only(const std::filesystem::path& path);

// The newest applied migration, or nullopt when there is no _schema_migrations
// table or it has no rows.
Result<std::optional<std::int64_t>> read_max_migration(Connection& conn);
Result<std::optional<std::int64_t>> read_db_max_migration(const std::filesystem::path& path);

struct RepairedChecksum {
  std::int64_t version = 0;
  std::string old_checksum;
  std::string new_checksum;
};

struct UnexplainedChecksum {
  std::int64_t version = 0;
  std::string recorded_checksum;
  std::string expected_checksum;
};

struct ChecksumRepairReport {
  std::vector<RepairedChecksum> repaired;
  std::vector<UnexplainedChecksum> unexplained;
  std::uint64_t scanned = 0;
};

// Rewrites checksums recorded over the CR LF form of a listed text to the
// canonical LF one; reports (and keeps) those that match neither form.
Result<ChecksumRepairReport> repair_migration_checksums(const std::filesystem::path& db_path,
                                                        std::span<const MigrationEntry> list);
Result<ChecksumRepairReport> repair_migration_checksums(const std::filesystem::path& db_path);

// Refuses (exit code 3) a database whose newest applied migration is above
// `newest`. Returns nullopt when start-up may go on.
std::optional<StartupStop> newer_database_check_in(const std::filesystem::path& data_dir,
                                                   std::int64_t newest);
// The start-up step: resolves the data folder itself.
std::optional<StartupStop> newer_database_check();

// The checksum repair step after the start-up backup. It logs what it did.
// A checksum that matches neither line-ending form means a migration text was
// edited after it was applied: the runner would refuse the database and skip
// every pending migration, so this stops start-up (exit code 1) rather than
// letting the program run on an old schema.
std::optional<StartupStop> migration_checksum_repair_step_at(const std::filesystem::path& db_path,
                                                             std::span<const MigrationEntry> list);
std::optional<StartupStop> migration_checksum_repair_step();

// The message shown when a database is newer than the build.
inline constexpr std::string_view kNewerDatabaseMessage =
    "Your Quillbark data was saved by a newer version of Quillbark, so this version cannot open "
    "it. Install the newest Quillbark, or restore a backup made by this version. Nothing was "
    "changed.";

// Where quillbark.db lives: the application data folder joined with its name.
Result<std::filesystem::path> db_path();

}  // namespace qb::db
