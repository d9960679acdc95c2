/*
 * Checks two guards that run at start-up, before the program uses its database. One stops when the
 * database records a migration newer than the build knows. The other compares each recorded
 * SHA-384 checksum with the listed SQL, rewrites those that differ only by CRLF line endings and
 * stops over any it cannot explain. For both, an empty result means start-up goes on, and a value
 * carries the exit code and message to stop with.
 */
#include "db/guard.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

namespace fs = std::filesystem;

MigrationEntry entry(std::int64_t version, std::string_view sql) {
  return MigrationEntry{.description = "test", .sql = sql, .version = version};
}

// Puts a carriage return before each newline, giving the text a CRLF checkout would have: "a\nb"
// becomes "a\r\nb".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class GuardTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "quillbark.db"; }
  // A failed ASSERT leaves only this helper, and the test that called it carries on.
  void migrate(std::span<const MigrationEntry> list) {
    auto conn = Connection::open_app(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(apply_migrations(*conn, list));
  }
  // Makes the row look as if the given text had been applied, by storing that text's hash in place
  // of the real one.
  void set_checksum(std::int64_t version, std::string_view text) {
    auto conn = Connection::open_app(db());
    auto s = conn->prepare("UPDATE _schema_migrations SET checksum = ?1 WHERE version = ?2");
    ASSERT_TRUE(s->bind_blob(1, sha384(text)));
    ASSERT_TRUE(s->bind(2, version));
    ASSERT_TRUE(s->run());
  }

  test::TempDir dir_;
  std::vector<MigrationEntry> list_ = {entry(1, "CREATE TABLE a(x);\nCREATE TABLE b(y);\n"),
                                       entry(2, "CREATE TABLE c(x);\n"),
                                       entry(3, "CREATE TABLE d(x);\n")};
};

TEST_F(GuardTest, NewerDatabaseCheckRefusesOnlyADatabaseAboveTheBuild) {
  EXPECT_FALSE(newer_database_check_in(dir_.path(), 3)) << "no database yet";
  // The temporary connection closes at once and leaves a database file without a migrations table.
  ASSERT_TRUE(Connection::open_app(db()));
  EXPECT_FALSE(newer_database_check_in(dir_.path(), 3)) << "no _schema_migrations";
  migrate(list_);
  EXPECT_FALSE(newer_database_check_in(dir_.path(), 3)) << "equal passes";
  auto stop = newer_database_check_in(dir_.path(), 2);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 3);
  EXPECT_EQ(stop->message, kNewerDatabaseMessage);

  auto max = read_db_max_migration(db());
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 3);
  // Asked directly, a missing file is an error that names the path, although the start-up check
  // above treats it as nothing to stop for.
  auto missing = read_db_max_migration(dir_ / "absent.db");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + (dir_ / "absent.db").string() +
                                                    " read-only: "));
}

TEST_F(GuardTest, RepairRewritesCrLfChecksumsAndReportsUnexplainedOnes) {
  migrate(list_);
  set_checksum(1, crlf(list_[0].sql));
  set_checksum(2, "something else entirely");
  {
    auto conn = Connection::open_app(db());
    ASSERT_TRUE(
        conn->exec("INSERT INTO _schema_migrations (version, description, success, checksum, "
                   "execution_time) VALUES (50, 'not listed', TRUE, x'00', 0)"));
  }

  auto report = repair_migration_checksums(db(), list_);
  ASSERT_TRUE(report) << report.error().message();
  // Version 50 is recorded but has no entry in the list, so it is neither scanned nor reported,
  // and the count is 3 rather than 4.
  EXPECT_EQ(report->scanned, 3u);
  ASSERT_EQ(report->repaired.size(), 1u);
  EXPECT_EQ(report->repaired[0].version, 1);
  EXPECT_EQ(report->repaired[0].old_checksum, to_hex(sha384(crlf(list_[0].sql))));
  EXPECT_EQ(report->repaired[0].new_checksum, to_hex(sha384(list_[0].sql)));
  // SHA-384 gives 48 bytes, which is 96 hex digits.
  EXPECT_EQ(report->repaired[0].new_checksum.size(), 96u);
  ASSERT_EQ(report->unexplained.size(), 1u);
  EXPECT_EQ(report->unexplained[0].version, 2);
  EXPECT_EQ(report->unexplained[0].recorded_checksum, to_hex(sha384("something else entirely")));

  auto second = repair_migration_checksums(db(), list_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->repaired.empty()) << "the rewritten row is clean now";
  EXPECT_EQ(second->unexplained.size(), 1u) << "the unexplained row was left as it was";

  // The runner now accepts migration 1 but still refuses over migration 2;
  // the start-up step stops rather than letting the program run on it.
  auto conn = Connection::open_app(db());
  EXPECT_FALSE(apply_migrations(*conn, list_));
  auto stop = migration_checksum_repair_step_at(db(), list_);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 1);
  EXPECT_NE(stop->message.find("Nothing was changed."), std::string::npos);
}

TEST_F(GuardTest, RepairOfAMissingOrEmptyDatabaseIsEmptyAndLetsStartUpGoOn) {
  auto none = repair_migration_checksums(db(), list_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scanned, 0u);
  EXPECT_FALSE(fs::exists(db())) << "the repair never creates the file";
  EXPECT_FALSE(migration_checksum_repair_step_at(db(), list_));

  // Now the file exists but has no migrations table, which also counts as nothing to scan.
  ASSERT_TRUE(Connection::open_app(db()));
  auto empty = repair_migration_checksums(db(), list_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scanned, 0u);

  // Freshly applied migrations carry matching checksums, so the step finds nothing to stop for.
  migrate(list_);
  EXPECT_FALSE(migration_checksum_repair_step_at(db(), list_));
}

}  // namespace
}  // namespace qb::db
