#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/migrate.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

// The retention pass drops and reinstalls the message search triggers on one
// pooled connection; every other connection must go on writing messages.
TEST(StaleSchema, AnotherConnectionChangingTheSearchTriggersBreaksNoStatement) {
  test::TempDir dir;
  const auto path = dir / "quillbark.db";
  ASSERT_TRUE(migrate_database(path));
  auto changer = Connection::open_app(path);
  auto writer = Connection::open_app(path);
  ASSERT_TRUE(changer && writer);
  ASSERT_TRUE(writer->query_int64("SELECT count(*) FROM messages"));  // schema read now

  ASSERT_TRUE(
      changer->exec("DROP TRIGGER IF EXISTS messages_ai; DROP TRIGGER IF EXISTS messages_ad; "
                    "DROP TRIGGER IF EXISTS messages_au;"));
  auto stmt = writer->prepare("DELETE FROM messages WHERE id = 1");
  ASSERT_TRUE(stmt) << stmt.error().message();
  EXPECT_TRUE(stmt->step());
  EXPECT_TRUE(writer->exec("DELETE FROM messages WHERE id = 2"));
}

}  // namespace
}  // namespace qb::db
