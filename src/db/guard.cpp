/*
 * Checks the application database before start-up uses it, in two steps that share one convention:
 * a returned StartupStop ends start-up, and nullopt lets it go on. The version check opens the
 * file read-only and compares its highest applied migration with the highest this build knows. The
 * checksum step opens the file for writing, loads the recorded checksums into a map, compares them
 * with hashes of the listed texts and rewrites those that differ by line ends alone. In both steps
 * a failure to read or repair is logged and start-up continues; a finding about the data itself is
 * what stops it.
 */
#include "db/guard.h"

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "db/migrate.h"
#include "db/sqlite.h"
#include "log/log.h"
#include "platform/data_dirs.h"

namespace qb::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::db::guard";

// Kind and context pass through unchanged, so callers can still branch on them; the prefix has to
// bring its own ": " separator.
Error with_prefix(std::string prefix, const Error& error) {
  return Error(error.kind(), prefix + error.message(), error.context());
}

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must have plain LF ends: an
// existing CR LF would turn into CR CR LF and hash to something else. The reserve allows for one
// line break per 16 bytes; with more, the string simply grows.
std::string crlf_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The connection cannot write or create, so a missing file is an error here and callers that
// tolerate absence test for it first.
Result<Connection> open_read_only(const fs::path& path) {
  auto conn = Connection::open(path, OpenOptions{.mode = OpenMode::ReadOnly, .untrusted = true});
  if (!conn)
    return std::unexpected(
        with_prefix(fmt::format("open {} read-only: ", path.string()), conn.error()));
  return conn;
}

// Asks sqlite_master first, because preparing a SELECT on a missing table is an error, while a
// database without migrations is a normal answer here.
Result<std::optional<std::int64_t>> read_max_migration(Connection& conn) {
  auto count = conn.query_int64(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'");
  if (!count) return std::unexpected(with_prefix("probe _schema_migrations: ", count.error()));
  if (count->value_or(0) == 0) return std::optional<std::int64_t>();
  // On an empty table max() yields one row holding NULL, which query_int64 turns into nullopt, the
  // same answer as for a missing table.
  auto max = conn.query_int64("SELECT max(version) FROM _schema_migrations");
  if (!max)
    return std::unexpected(with_prefix("read max(_schema_migrations.version): ", max.error()));
  return *max;
}

Result<std::optional<std::int64_t>> read_db_max_migration(const fs::path& path) {
  ASSIGN_OR_RETURN(Connection conn, open_read_only(path));
  return read_max_migration(conn);
}

// Works from the list, not from the table: recorded versions the list lacks are left alone, and
// listed versions not yet applied are skipped. Running it again is harmless, since a rewritten
// checksum then matches the canonical hash at once.
Result<ChecksumRepairReport> repair_migration_checksums(const fs::path& db_path,
                                                        std::span<const MigrationEntry> list) {
  ChecksumRepairReport report;
  std::error_code ec;
  // A fresh install has no file yet. Returning the empty report here matters because ReadWrite
  // mode requires the file to exist and the open would fail.
  if (!fs::exists(db_path, ec)) return report;

  auto opened = Connection::open(
      db_path, OpenOptions{.mode = OpenMode::ReadWrite, .busy_timeout = std::chrono::seconds(5)});
  if (!opened)
    return std::unexpected(with_prefix(
        fmt::format("open {} for checksum repair: ", db_path.string()), opened.error()));
  Connection& conn = *opened;

  auto has_table = conn.query_int64(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_schema_migrations'");
  if (!has_table)
    return std::unexpected(with_prefix("probe _schema_migrations: ", has_table.error()));
  if (has_table->value_or(0) == 0) return report;

  std::map<std::int64_t, std::vector<std::uint8_t>> recorded;
  {
    // The inner block destroys the SELECT before the updates begin, so no read cursor is open on
    // the table while its rows are rewritten.
    auto stmt = conn.prepare("SELECT version, checksum FROM _schema_migrations");
    if (!stmt) return std::unexpected(with_prefix("read _schema_migrations: ", stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(with_prefix("read _schema_migrations: ", row.error()));
      if (!*row) break;
      // SQLite columns can hold values of other types than declared, and the column getters
      // convert silently. Testing the stored type first turns such a row into an error instead of
      // a made-up version or checksum.
      if (stmt->column_type(0) != SQLITE_INTEGER)
        return fail(ErrorKind::Internal,
                    "decode _schema_migrations.version: the value is not a 64-bit integer");
      if (stmt->column_type(1) != SQLITE_BLOB)
        return fail(ErrorKind::Internal,
                    "decode _schema_migrations.checksum: the value is not a blob");
      recorded[stmt->column_int64(0)] = stmt->column_blob(1);
    }
  }

  for (const MigrationEntry& m : list) {
    auto it = recorded.find(m.version);
    if (it == recorded.end()) continue;
    ++report.scanned;
    const Checksum canonical = sha384(m.sql);
    // The comparison covers length as well as bytes, so an empty or truncated blob matches neither
    // form and ends up as unexplained.
    if (std::ranges::equal(it->second, canonical)) continue;
    const Checksum crlf = sha384(crlf_form(m.sql));
    if (std::ranges::equal(it->second, crlf)) {
      auto update = conn.prepare("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2");
      // `done` carries the first failure through the chain: once it holds an error, the remaining
      // binds and the run are skipped, and one place reports it.
      Result<void> done = update ? Result<void>() : std::unexpected(update.error());
      if (done) done = update->bind_blob(1, canonical);
      if (done) done = update->bind(2, m.version);
      if (done) done = update->run();
      if (!done)
        return std::unexpected(with_prefix(
            fmt::format("rewrite checksum for migration {}: ", m.version), done.error()));
      // The old value comes from the map read earlier, so it is still available after the row has
      // been overwritten.
      report.repaired.push_back({m.version, to_hex(it->second), to_hex(canonical)});
    } else {
      report.unexplained.push_back({m.version, to_hex(it->second), to_hex(canonical)});
    }
  }
  return report;
}

Result<ChecksumRepairReport> repair_migration_checksums(const fs::path& db_path) {
  const auto list = migrations();
  return repair_migration_checksums(db_path, list);
}

std::optional<StartupStop> newer_database_check_in(const fs::path& data_dir, std::int64_t newest) {
  const fs::path db = data_dir / kDbFileName;
  std::error_code ec;
  // With the error_code overload a failed lookup also gives false, so an unreachable path is
  // treated like a missing database and start-up goes on.
  if (!fs::exists(db, ec)) return std::nullopt;
  auto applied = read_db_max_migration(db);
  if (!applied) {
    QB_WARN(kTarget,
            "newer-database check could not read quillbark.db; continuing to the boot backup",
            {"error", applied.error().message()});
    return std::nullopt;
  }
  // Equality passes: with newest = 11, a database at 11 goes on and one at 12 is refused. The
  // outer test lets a database without applied migrations through.
  if (*applied && **applied > newest) {
    QB_ERROR(kTarget,
             fmt::format("newer database refused: quillbark.db is at migration {}, this build "
                         "stops at {}; nothing was changed",
                         **applied, newest),
             {"db_migration", **applied}, {"build_migration", newest});
    return StartupStop{.exit_code = 3, .message = std::string(kNewerDatabaseMessage)};
  }
  return std::nullopt;
}

// An unresolved data folder skips the check with a warning instead of blocking start-up.
std::optional<StartupStop> newer_database_check() {
  auto dir = platform::app_local_data_dir();
  if (!dir) {
    QB_WARN(kTarget, "newer-database check: cannot resolve the data folder; skipped",
            {"error", dir.error().message()});
    return std::nullopt;
  }
  return newer_database_check_in(*dir, newest_known_migration());
}

// A failed repair does not stop start-up, as it says nothing about whether a checksum is really
// wrong; an unexplained checksum does. Both result lists are logged before that decision, so
// repairs already written leave a trace even when start-up then stops.
std::optional<StartupStop> migration_checksum_repair_step_at(const fs::path& db,
                                                             std::span<const MigrationEntry> list) {
  auto report = repair_migration_checksums(db, list);
  if (!report) {
    QB_ERROR(kTarget,
             "migration checksum repair FAILED; if any recorded checksum is stale, the migration "
             "runner will refuse the database and silently skip every pending migration",
             {"error", report.error().message()}, {"db", db.string()});
    return std::nullopt;
  }
  for (const auto& r : report->repaired) {
    QB_WARN(kTarget,
            "migration checksum repaired: recorded bytes were CRLF, canonical is LF (content "
            "identical; checksum only)",
            {"version", r.version}, {"old_checksum", r.old_checksum},
            {"new_checksum", r.new_checksum});
  }
  for (const auto& u : report->unexplained) {
    QB_ERROR(kTarget,
             fmt::format("migration {} checksum matches NEITHER line-ending form — this migration "
                         "file was EDITED after being applied. NOT repaired (that would mask a "
                         "real schema divergence). The migration runner would refuse the database "
                         "with a version mismatch for migration {} and every migration above it "
                         "would be skipped, so start-up stops here. Revert the file or add a NEW "
                         "migration.",
                         u.version, u.version),
             {"version", u.version}, {"recorded_checksum", u.recorded_checksum},
             {"expected_checksum", u.expected_checksum});
  }
  if (!report->repaired.empty() || !report->unexplained.empty()) {
    QB_WARN(kTarget, "migration checksum repair complete", {"scanned", report->scanned},
            {"repaired", report->repaired.size()}, {"unexplained", report->unexplained.size()});
  } else {
    QB_INFO(kTarget, "migration checksum repair: clean, all applied checksums already canonical",
            {"scanned", report->scanned});
  }
  if (!report->unexplained.empty()) {
    // The message names just the first mismatch in list order; the log above has them all.
    return StartupStop{
        .exit_code = 1,
        .message = fmt::format(
            "Quillbark's data records a database update ({}) that differs from the one this "
            "version carries, so it stopped before it opened your data. Install the version "
            "that made your data, or restore a backup made by this version. Nothing was changed.",
            report->unexplained.front().version)};
  }
  return std::nullopt;
}

// Resolves the path and the built-in list, then hands both to the variant that takes them as
// arguments.
std::optional<StartupStop> migration_checksum_repair_step() {
  auto db = db_path();
  if (!db) {
    QB_ERROR(kTarget, "migration checksum repair: cannot resolve db_path; SKIPPED",
             {"error", db.error().message()});
    return std::nullopt;
  }
  const auto list = migrations();
  return migration_checksum_repair_step_at(*db, list);
}

Result<fs::path> db_path() {
  ASSIGN_OR_RETURN(fs::path dir, platform::app_local_data_dir());
  return dir / kDbFileName;
}

}  // namespace qb::db
