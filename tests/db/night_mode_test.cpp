/*
 * Checks which project_state rows count as night mode, how night log rows are cut or refused, and
 * which job plural roots can be resolved for. Before a test body runs, the fixture migrates a
 * temporary database and adds three projects. Rows go in by plain SQL or through the function
 * under test, and are read back as one line of text.
 */
#include "db/night_mode.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/plural_roots.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

class NightModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(migrate_database(tmp_ / "quillbark.db"));
    exec(
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/one'), ('p2', 'Two', "
        "'/two'), ('p3', 'Three', '/three')");
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](Connection& c) { return c.exec(sql); })) << sql;
  }
  // Joins the first row's columns with '|' and spells out NULL, so one comparison covers a whole
  // row. An empty result and a failed query give different marker texts, and neither can pass for
  // expected data.
  std::string row(const std::string& sql) {
    auto text = pool_.run_sync([&](Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool found, s.step());
      if (!found) return std::string("<none>");
      std::string out;
      for (int i = 0; i < s.column_count(); ++i)
        out += (i ? "|" : "") + (s.column_is_null(i) ? std::string("NULL") : s.column_text(i));
      return out;
    });
    return text.value_or("<error>");
  }

  // The pool's path is built from tmp_, so tmp_ must stay declared before pool_. Destruction runs
  // in reverse, which drops the pool before its folder.
  rt::Runtime rt_{2};
  test::TempDir tmp_;
  PoolHandle pool_{PoolOptions{.path = tmp_ / "quillbark.db"}};
};

TEST_F(NightModeTest, OnlyTheAutonomousLevelWithTheFlagIsNightMode) {
  exec(
      "INSERT INTO project_state (project_id, permission_level, night_mode) VALUES "
      "('p1', 'autonomous', 1), ('p2', 'autonomous', 0), ('p3', 'balanced', 1)");
  EXPECT_TRUE(rt::block_on(project_night_state(pool_, "p1")));
  EXPECT_FALSE(rt::block_on(project_night_state(pool_, "p2")));
  EXPECT_FALSE(rt::block_on(project_night_state(pool_, "p3")));
  // A project without a state row counts as not in night mode rather than as an error.
  EXPECT_FALSE(rt::block_on(project_night_state(pool_, "no-row")));
}

TEST_F(NightModeTest, NightLogRowsAreCutByCharactersAndUnknownKindsWriteNothing) {
  std::string subject;
  // Each of these characters takes two bytes in UTF-8, so the subject is 250 characters but 500
  // bytes. SQLite's length() counts characters, so the expected 200 shows that the cut was not
  // made by bytes.
  for (int i = 0; i < 250; ++i) subject += "\xC3\xA9";
  const std::string detail(500, 'd');
  ASSERT_TRUE(rt::block_on(night_log_insert(pool_, {"p1", 7, "parked", subject, detail})));
  EXPECT_EQ(row("SELECT length(subject), length(detail), at, kind FROM night_log"),
            "200|500|7|parked");
  ASSERT_TRUE(rt::block_on(night_log_insert(pool_, {"p1", 8, "decided", "q", std::nullopt})));
  EXPECT_EQ(row("SELECT detail FROM night_log WHERE at = 8"), "NULL");

  auto refused = rt::block_on(night_log_insert(pool_, {"p1", 9, "paused", "x", std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "night log: unknown kind 'paused'");
  EXPECT_EQ(row("SELECT count(*) FROM night_log"), "2");
}

TEST_F(NightModeTest, PluralRootsAnswerOnlyForProjectIdentity) {
  auto roots = rt::block_on(resolve_plural_roots(pool_, RootJob::ProjectIdentity));
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(roots->size(), 3u);
  auto refused = rt::block_on(resolve_plural_roots(pool_, RootJob::WorkingRoot));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "plural root resolution is defined only for project-identity, not for working-root. A "
            "working root and a verification view are per-TURN values, so there is no such thing "
            "as every turn's working root.");
}

}  // namespace
}  // namespace qb::db
