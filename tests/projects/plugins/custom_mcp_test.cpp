/*
 * Checks that servers flagged as default are linked to a project, using a migrated database in a
 * temporary folder. The tests add servers with SQL, run the attachment on a pooled connection and
 * count the link rows, so they see both the returned error and what was stored.
 */
#include "projects/plugins/custom_mcp.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/pool.h"
#include "support/temp_dir.h"

namespace qb::plugins {
namespace {

class DefaultAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  Result<void> attach(std::string_view project_id) {
    return pool_.run_sync([&](db::Connection& c) { return attach_defaults_inner(c, project_id); });
  }
  // A missing value becomes -1, which cannot be mistaken for a real count.
  std::int64_t links() {
    return pool_
        .run_sync([](db::Connection& c) {
          return c.query_int64("SELECT count(*) FROM custom_mcp_server_projects");
        })
        .value()
        .value_or(-1);
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 2}};
};

TEST_F(DefaultAttachment, ABlankProjectIdIsRefusedWhateverItsWhiteSpace) {
  exec(
      "INSERT INTO custom_mcp_servers (id, name, transport, command, connect_by_default) VALUES "
      "('fs', 'Files', 'stdio', 'fs-server', 1)");
  // The last two texts hold a no-break, an ideographic and a thin space, so trimming ASCII white
  // space alone would let them through.
  for (std::string_view blank : {"", " \t\n", "\u00a0", "\u3000 \u2009"}) {
    auto refused = attach(blank);
    ASSERT_FALSE(refused) << blank;
    EXPECT_EQ(refused.error().message(), "custom_mcp: project id is required");
  }
  // A server is flagged here, so zero links shows that the refusal came before any insert.
  EXPECT_EQ(links(), 0);
}

TEST_F(DefaultAttachment, FlaggedServersAreLinkedOnceAndAnUnknownProjectIsRefusedByTheDatabase) {
  ASSERT_TRUE(attach("ghost"));  // nothing flagged: nothing to refuse
  exec(
      "INSERT INTO custom_mcp_servers (id, name, transport, command, connect_by_default) VALUES "
      "('fs', 'Files', 'stdio', 'fs-server', 1), ('web', 'Web', 'http', NULL, 0)");
  ASSERT_TRUE(attach("p1"));
  // Repeating the call succeeds without a second row. The count of 1 is fs alone, since web is not
  // flagged.
  ASSERT_TRUE(attach("p1"));
  EXPECT_EQ(links(), 1);
  // With a flagged server there is now a row to insert, and the foreign key rejects it. This
  // relies on the connection enforcing foreign keys.
  auto refused = attach("ghost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "custom_mcp: default attachment failed: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace qb::plugins
