/*
 * Checks the migration runner, then the real list it is given. apply_migrations first compares the
 * rows already recorded with the list, and a failed row or a changed text ends the run before
 * anything is applied. It then applies what is pending in order and records a checksum for each,
 * so a failure undoes that one migration and keeps those before it. The list tests pin the version
 * numbers, run the whole list on a fresh database and check how line endings are normalized before
 * hashing.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

MigrationEntry migration(std::int64_t version, std::string_view sql) {
  return MigrationEntry{.description = "test", .sql = sql, .version = version};
}

// Rows marked as failed are left out, so the result lists completed migrations only.
std::vector<std::int64_t> recorded_versions(Connection& conn) {
  std::vector<std::int64_t> versions;
  auto s = conn.prepare("SELECT version FROM _schema_migrations WHERE success ORDER BY version");
  while (*s->step()) versions.push_back(s->column_int64(0));
  return versions;
}

bool has_table(Connection& conn, std::string_view name) {
  auto s = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
  EXPECT_TRUE(s->bind(1, name));
  EXPECT_TRUE(*s->step());
  return s->column_int64(0) == 1;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = *Connection::open_app(dir_ / "quillbark.db"); }
  test::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database closes before its directory
  // object goes.
  Connection conn_;
  // The step from 2 to 4 shows that versions may have gaps, and the second entry holds two
  // statements in one migration.
  std::vector<MigrationEntry> list_ = {migration(1, "CREATE TABLE a(x);\n-- a comment\n"),
                                       migration(2, "CREATE TABLE b(y); INSERT INTO b VALUES (1);"),
                                       migration(4, "CREATE TABLE d(z);")};
};

TEST_F(MigrateTest, AppliesEveryPendingMigrationOnceWithItsChecksum) {
  auto report = apply_migrations(conn_, list_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->applied, (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(recorded_versions(conn_), (std::vector<std::int64_t>{1, 2, 4}));

  // The run time varies, so the query only asks whether it is at least zero, which SQLite returns
  // as 1.
  auto s = conn_.prepare(
      "SELECT checksum, execution_time >= 0, description FROM _schema_migrations WHERE version = "
      "2");
  ASSERT_TRUE(*s->step());
  const auto expected = sha384(list_[1].sql);
  EXPECT_EQ(s->column_blob(0), std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(s->column_int64(1), 1);
  EXPECT_EQ(s->column_text(2), "test");

  auto again = apply_migrations(conn_, list_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->applied.empty());
}

TEST_F(MigrateTest, RefusesAHalfAppliedMigrationAndAppliesNothing) {
  ASSERT_TRUE(apply_migrations(conn_, std::span(list_).first(2)));
  // This imitates a run that was cut short. Version 4 is pending and unrelated, yet it must not be
  // applied either.
  ASSERT_TRUE(conn_.exec("UPDATE _schema_migrations SET success = FALSE WHERE version = 2"));
  auto report = apply_migrations(conn_, list_);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message().find("migration 2 is partially applied"), std::string::npos);
  EXPECT_FALSE(has_table(conn_, "d"));
}

TEST_F(MigrateTest, AChangedTextStopsTheRunBeforeAnythingIsApplied) {
  ASSERT_TRUE(apply_migrations(conn_, std::span(list_).first(1)));
  std::vector<MigrationEntry> edited = list_;
  // The SQL means the same and only the line endings differ, but the runner hashes the text as
  // given, so this counts as a modification.
  edited[0].sql = "CREATE TABLE a(x);\r\n-- a comment\r\n";
  auto report = apply_migrations(conn_, edited);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "migration 1 was previously applied but has been modified");
  EXPECT_FALSE(has_table(conn_, "b"));
  EXPECT_EQ(recorded_versions(conn_), (std::vector<std::int64_t>{1}));
}

TEST_F(MigrateTest, AFailingMigrationRollsBackOnlyItself) {
  std::vector<MigrationEntry> list = {
      migration(1, "CREATE TABLE a(x);"),
      migration(2, "CREATE TABLE c(x); INSERT INTO missing VALUES (1);"),
      migration(3, "CREATE TABLE e(x);")};
  auto report = apply_migrations(conn_, list);
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().message().find("migration 2"), std::string::npos);
  EXPECT_NE(report.error().message().find("no such table: missing"), std::string::npos);
  EXPECT_TRUE(has_table(conn_, "a"));
  EXPECT_FALSE(has_table(conn_, "c"));
  // The run ends at the first failure, so version 3 is never tried.
  EXPECT_FALSE(has_table(conn_, "e"));
  EXPECT_EQ(recorded_versions(conn_), (std::vector<std::int64_t>{1}));

  // The failed attempt left no row behind, so the same version can be retried with different text
  // and no checksum conflict.
  list[1].sql = "CREATE TABLE c(x);";
  auto retried = apply_migrations(conn_, list);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->applied, (std::vector<std::int64_t>{2, 3}));
}

TEST(MigrationList, HoldsTheNumberedMigrationsAndMigratesAFreshDatabase) {
  const auto list = migrations();
  ASSERT_EQ(list.size(), 76u);
  std::vector<std::int64_t> expected;
  // Numbers 33 and 34 are not used, which is why 78 is the newest version while the list has 76
  // entries.
  for (std::int64_t v = 1; v <= 78; ++v)
    if (v != 33 && v != 34) expected.push_back(v);
  std::vector<std::int64_t> versions;
  for (const auto& m : list) {
    versions.push_back(m.version);
    EXPECT_EQ(m.kind, MigrationKind::Forward);
    // A carriage return would change the checksum and make existing databases look modified.
    EXPECT_EQ(m.sql.find('\r'), std::string_view::npos) << m.version;
  }
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(newest_known_migration(), 78);
  EXPECT_EQ(migrations(), list);

  test::TempDir dir;
  auto report = migrate_database(dir / "quillbark.db");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->applied, expected);
}

TEST(MigrationList, CrLfTextsAreNormalisedOnceAndHashLikeTheirLfForm) {
  static const char kCrLf[] = "CREATE TABLE a(x);\r\nCREATE TABLE b(y);\r\n";
  const std::string_view first = normalized_migration_text(kCrLf);
  EXPECT_EQ(first, "CREATE TABLE a(x);\nCREATE TABLE b(y);\n");
  // The same address means that the second call returned the stored result instead of building a
  // new string.
  EXPECT_EQ(normalized_migration_text(kCrLf).data(), first.data());
  EXPECT_EQ(sha384(first), sha384("CREATE TABLE a(x);\nCREATE TABLE b(y);\n"));
  const std::string_view lf = "no carriage return";
  // Text without a carriage return comes back as the caller's own bytes, with no copy made, so it
  // lives only as long as they do.
  EXPECT_EQ(normalized_migration_text(lf).data(), lf.data());
}

}  // namespace
}  // namespace qb::db
