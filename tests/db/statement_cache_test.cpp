#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"
#include "db/migrate.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

Connection open_scratch(const test::TempDir& dir) {
  auto conn = Connection::open_app(dir / "cache.db");
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  return std::move(*conn);
}

std::optional<std::string> value_of(Connection& conn, std::int64_t key) {
  auto s = conn.prepare("SELECT v FROM t WHERE k = ?1");
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->bind(1, key));
  auto row = s->step();
  EXPECT_TRUE(row);
  if (!*row || s->column_is_null(0)) return std::nullopt;
  return s->column_text(0);
}

TEST(StatementCache, AReusedStatementStartsAfreshWithNoBindingsAndNestedUsesGetTheirOwn) {
  test::TempDir dir;
  Connection conn = open_scratch(dir);
  const std::string insert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
  {
    auto s = conn.prepare(insert);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, std::int64_t{1}));
    ASSERT_TRUE(s->bind(2, "one"));
    ASSERT_TRUE(s->run());
  }
  const std::size_t kept = conn.cached_statements();
  {
    // The same text again: the bindings of the last use are gone, so v is NULL.
    auto s = conn.prepare(insert);
    ASSERT_TRUE(s);
    EXPECT_EQ(conn.cached_statements(), kept - 1);
    ASSERT_TRUE(s->bind(1, std::int64_t{2}));
    ASSERT_TRUE(s->run());
  }
  EXPECT_EQ(value_of(conn, 1), "one");
  EXPECT_EQ(value_of(conn, 2), std::nullopt);

  // A reader left half-way must not hold its read open once given back, and a
  // second use of the same text while the first is out is a separate statement.
  ASSERT_TRUE(conn.exec("INSERT INTO t (k, v) VALUES (3, 'three'), (4, 'four')"));
  auto outer = conn.prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->step());
  auto inner = conn.prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner->step());
  ASSERT_TRUE(inner->step());
  EXPECT_EQ(outer->column_int64(0), 1);
  EXPECT_EQ(inner->column_int64(0), 2);
  outer = {};
  inner = {};
  // No busy wait: a checkpoint blocked by a reader reports it at once.
  auto other = Connection::open(dir / "cache.db");
  ASSERT_TRUE(other);
  auto busy = other->query_int64("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->value_or(-1), 0) << "a statement given back still held a read";
}

TEST(StatementCache, ATextWithASecondStatementIsRefusedEveryTime) {
  test::TempDir dir;
  Connection conn = open_scratch(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = conn.prepare("SELECT 1; DELETE FROM t");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "a prepared statement holds more than one statement");
  }
}

TEST(StatementCache, KeepsTheMostRecentlyUsedTextsWithinItsBound) {
  test::TempDir dir;
  Connection conn = open_scratch(dir);
  for (int i = 0; i < 100; ++i) {
    auto n = conn.query_int64("SELECT " + std::to_string(i));
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, i);
  }
  EXPECT_LT(conn.cached_statements(), 100u);
  EXPECT_GT(conn.cached_statements(), 0u);
}

TEST(StatementCache, AStatementOutlivingItsConnectionIsFinalisedWithIt) {
  test::TempDir dir;
  std::optional<Statement> left;
  {
    Connection conn = open_scratch(dir);
    auto s = conn.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(s);
    left.emplace(std::move(*s));
  }
  left.reset();  // no use of the closed connection; the sanitizer build checks it
  SUCCEED();
}

// A statement kept from before another connection changed the search
// triggers parses again against the fresh schema instead of failing.
TEST(StatementCache, ACachedStatementSurvivesAnotherConnectionChangingTheSchema) {
  test::TempDir dir;
  const auto path = dir / "quillbark.db";
  ASSERT_TRUE(migrate_database(path));
  auto changer = Connection::open_app(path);
  auto writer = Connection::open_app(path);
  ASSERT_TRUE(changer && writer);
  const std::string remove = "DELETE FROM messages WHERE id = ?1";
  for (std::int64_t id : {1, 2}) {
    if (id == 2) {
      ASSERT_TRUE(
          changer->exec("DROP TRIGGER IF EXISTS messages_ai; DROP TRIGGER IF EXISTS messages_ad; "
                        "DROP TRIGGER IF EXISTS messages_au;"));
    }
    auto s = writer->prepare(remove);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->bind(1, id));
    auto done = s->run();
    EXPECT_TRUE(done) << done.error().message();
  }
}

}  // namespace
}  // namespace qb::db
