/*
 * Brings a database up to the listed schema by running the migrations whose versions have no row
 * in _schema_migrations. apply_migrations creates that table if needed, compares the recorded rows
 * with the list, and only then runs what is pending, in ascending version order, through
 * apply_one. Each recorded checksum ties a version to the exact text that ran, so editing an
 * applied migration stops the next run. migrate_database is the entry that opens the file and
 * supplies the program's own list.
 */
#include "db/migrate.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "log/log.h"
#include "util/text.h"

namespace qb::db {

namespace {
constexpr std::string_view kTarget = "quillbark::db::migrate";
}  // namespace

Checksum sha384(std::string_view text) {
  // SHA-384 gives 48 bytes, exactly the array's length, so `size` is not needed afterwards.
  Checksum digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr);
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Result<void> ensure_migration_table(Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ")");
}

namespace {

struct Recorded {
  bool success = false;
  std::vector<std::uint8_t> checksum;
};

Result<std::map<std::int64_t, Recorded>> read_recorded(Connection& conn) {
  std::map<std::int64_t, Recorded> recorded;
  ASSIGN_OR_RETURN(Statement stmt,
                   conn.prepare("SELECT version, success, checksum FROM _schema_migrations "
                                "ORDER BY version"));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    // Keyed by version, so apply_migrations can look up each listed migration directly.
    recorded[stmt.column_int64(0)] =
        Recorded{.success = stmt.column_int64(1) != 0, .checksum = stmt.column_blob(2)};
  }
  return recorded;
}

Result<void> apply_one(Connection& conn, const MigrationEntry& m) {
  const auto started = std::chrono::steady_clock::now();
  // Immediate takes the write lock up front, so a competing writer is met here and not halfway
  // through the SQL. The schema change and its bookkeeping row share this transaction: an early
  // return below leaves neither.
  ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn, TransactionKind::Immediate));
  TRY(conn.exec(m.sql));
  const Checksum checksum = sha384(m.sql);
  {
    // The row goes in with -1 as its time, which the update below replaces before the commit.
    ASSIGN_OR_RETURN(Statement insert,
                     conn.prepare("INSERT INTO _schema_migrations "
                                  "(version, description, success, checksum, execution_time) "
                                  "VALUES (?1, ?2, TRUE, ?3, -1)"));
    TRY(insert.bind(1, m.version));
    TRY(insert.bind(2, m.description));
    TRY(insert.bind_blob(3, checksum));
    TRY(insert.run());
  }
  // Counts from before the transaction began, so a wait for the write lock is included; the update
  // and the commit are not.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  {
    ASSIGN_OR_RETURN(Statement update,
                     conn.prepare("UPDATE _schema_migrations SET execution_time = ?1 "
                                  "WHERE version = ?2"));
    TRY(update.bind(1, static_cast<std::int64_t>(elapsed.count())));
    TRY(update.bind(2, m.version));
    TRY(update.run());
  }
  return tx.commit();
}

}  // namespace

Result<MigrateReport> apply_migrations(Connection& conn, std::span<const MigrationEntry> list) {
  TRY(ensure_migration_table(conn));
  ASSIGN_OR_RETURN(auto recorded, read_recorded(conn));

  // Covers every recorded row, including versions that the list doesn't contain.
  for (const auto& [version, row] : recorded) {
    if (!row.success)
      return fail(ErrorKind::Conflict,
                  fmt::format("migration {} is partially applied; fix it by hand and remove its "
                              "row from _schema_migrations before starting again",
                              version));
  }

  std::vector<const MigrationEntry*> pending;
  for (const auto& m : list) {
    if (m.kind != MigrationKind::Forward) continue;
    auto it = recorded.find(m.version);
    if (it == recorded.end()) {
      // Points into `list`, whose storage the caller must keep alive until the run ends.
      pending.push_back(&m);
      continue;
    }
    const Checksum expected = sha384(m.sql);
    // Lengths are compared too, so a recorded blob that isn't 48 bytes long counts as modified.
    if (!std::ranges::equal(it->second.checksum, expected))
      return fail(
          ErrorKind::Conflict,
          fmt::format("migration {} was previously applied but has been modified", m.version),
          fmt::format("recorded {}, expected {}", to_hex(it->second.checksum), to_hex(expected)));
  }
  // With versions 3, 1 and 2 listed and 1 recorded, this leaves 2, then 3. Entries with equal
  // versions keep their list order.
  std::ranges::stable_sort(pending, {}, &MigrationEntry::version);

  MigrateReport report;
  for (const MigrationEntry* m : pending) {
    auto applied = apply_one(conn, *m);
    if (!applied) {
      Error error = std::move(applied).error();
      // The report is dropped here; which migrations succeeded earlier in this run can be seen
      // from the table and the log.
      return fail(
          error.kind(),
          fmt::format("migration {} ({}) failed: {}", m->version, m->description, error.message()),
          error.context());
    }
    QB_INFO(kTarget, "applied migration", {"version", m->version}, {"description", m->description});
    report.applied.push_back(m->version);
  }
  return report;
}

Result<MigrateReport> migrate_database(const std::filesystem::path& db_path) {
  ASSIGN_OR_RETURN(Connection conn, Connection::open_app(db_path));
  // Held in a variable because apply_migrations only takes a span over it.
  const auto list = migrations();
  return apply_migrations(conn, list);
}

}  // namespace qb::db
