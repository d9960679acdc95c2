#pragma once
// The migration runner: applies the listed migrations a database has not seen,
// each in its own transaction, and keeps its bookkeeping in _schema_migrations
// (version, description, installed_on, success, SHA-384 checksum of the text,
// execution_time in nanoseconds).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "util/error.h"

namespace qb::db {

using Checksum = std::array<std::uint8_t, 48>;

Checksum sha384(std::string_view text);
// Lower-case, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

Result<void> ensure_migration_table(Connection& conn);

struct MigrateReport {
  std::vector<std::int64_t> applied;  // in the order they ran
};

// Refuses, applying nothing, when a recorded migration is marked unfinished or
// its checksum differs from the listed text. A failing migration is rolled
// back alone; the ones before it stay applied.
Result<MigrateReport> apply_migrations(Connection& conn, std::span<const MigrationEntry> list);

// Opens (creating when missing) the application database and applies the
// program's own list.
Result<MigrateReport> migrate_database(const std::filesystem::path& db_path);

}  // namespace qb::db
