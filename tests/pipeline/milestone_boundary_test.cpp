/*
 * Checks when a board stands between a finished milestone and an untouched next one, and whether
 * work pauses there. A small builder turns pairs of milestone and card statuses into board JSON,
 * which the first test feeds straight to the predicate. The fixture then sets up a migrated
 * database with one project and runs the asynchronous pause decision against it. That decision is
 * judged by its return value, its log line and the ledger rows it leaves.
 */
#include "pipeline/milestone_boundary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::pipeline {
namespace {

// Phases as (milestone, card statuses); "A" a phase of milestone m1 and so on.
std::string boundary_board(std::initializer_list<std::pair<const char*, std::string>> phases,
                           const char* extra = "") {
  std::string out = "[";
  int n = 0;
  for (const auto& [milestone, statuses] : phases) {
    if (n) out += ",";
    // Phases count from 1 and card ids join the phase and card numbers, so the second card of the
    // first phase is "c12".
    out += R"({"id":"ph)" + std::to_string(++n) + "\"";
    // An empty milestone leaves the key out altogether instead of writing an empty string.
    if (*milestone) out += R"(,"milestoneId":")" + std::string(milestone) + "\"";
    // The extra fields go into the first phase only and must bring their own leading comma, as in
    // the archived case below.
    if (n == 1) out += extra;
    out += R"(,"cards":[)";
    int c = 0;
    std::size_t at = 0;
    // Each word between single spaces becomes one card, so "done done" gives two and an empty
    // string gives an empty card list.
    while (at < statuses.size()) {
      auto end = statuses.find(' ', at);
      if (end == std::string::npos) end = statuses.size();
      if (c) out += ",";
      out += R"({"id":"c)" + std::to_string(n) + std::to_string(++c) + R"(","status":")" +
             statuses.substr(at, end - at) + "\"}";
      // After the last word this lands one past the end of the string, which ends the loop.
      at = end + 1;
    }
    out += "]}";
  }
  return out + "]";
}

TEST(MilestoneBoundary, TheBoardShapesThatAreABoundary) {
  struct Case {
    const char* name;
    std::string board;
    bool boundary;
  };
  const Case cases[] = {
      {"finished milestone, next untouched", boundary_board({{"m1", "done done"}, {"m2", "up-next"}}),
       true},
      {"same milestone", boundary_board({{"m1", "done"}, {"m1", "up-next"}}), false},
      {"both without a milestone", boundary_board({{"", "done"}, {"", "up-next"}}), false},
      {"first phase is current", boundary_board({{"m1", "up-next"}, {"m2", "up-next"}}), false},
      {"next milestone started by hand",
       boundary_board({{"m1", "done"}, {"m2", "up-next doing"}}), false},
      {"next milestone has a card in review elsewhere",
       boundary_board({{"m1", "done"}, {"m2", "up-next"}, {"m2", "review"}}), false},
      // Skipped as the current phase, an archived phase still counts as the
      // previous one, and its open card means the old milestone is not finished.
      {"archived open phase as the previous one",
       boundary_board({{"m1", "up-next"}, {"m2", "up-next"}}, R"(,"archived":true)"), false},
      {"unreadable board", "not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(at_milestone_boundary(c.board), c.boundary) << c.name;
}

class MilestonePauseTest : public ::testing::Test {
 protected:
  // The migration comes first because the insert needs the projects table. The pool is then
  // registered under the app database key and the registry put into the state, which is how the
  // code under test reaches the database.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '/x')");
    registry_->install(db::kAppDbKey, pool_);
    state_->put(registry_);
  }
  bool pause(std::shared_ptr<const ManagedState> app, const std::string& board) {
    // The time limit turns a pause that never completes into a failure instead of a hanging test
    // run.
    return rt::test::run_within(runtime_, milestone_boundary_pause(app, "p1", board),
                                std::chrono::seconds(30));
  }
  // Gives the row count, a colon and the payloads. With no rows group_concat yields NULL, which
  // coalesce turns into an empty string, so the result is "0:".
  std::string rows() {
    return test::pool_text(pool_,
                           "SELECT count(*) || ':' || coalesce(group_concat(payload_json), '') FROM "
                           "planning_ledger WHERE event_type = 'milestone_transition' AND actor = "
                           "'system'");
  }
  // The directory is declared before the pool because the pool's path is built from it. Members
  // are destroyed in reverse order, so the pool goes before its directory.
  test::TempDir dir_;
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  const std::string board_ = boundary_board({{"m1", "done"}, {"m2", "up-next"}});
};

TEST_F(MilestonePauseTest, TheToggleDecidesAndAPauseWritesOneRow) {
  test::pool_exec(pool_, "UPDATE projects SET milestone_boundary_autocontinue = 1 WHERE id = 'p1'");
  {
    // The inner block ends this capture before the next one begins, so the two logs cannot mix.
    test::LogCapture log;
    EXPECT_FALSE(pause(state_, board_));
    EXPECT_EQ(log.text().find("milestone boundary"), std::string::npos);
  }
  // Continuing past a boundary leaves no ledger row; only an actual pause is recorded.
  EXPECT_EQ(rows(), "0:");
  test::pool_exec(pool_, "UPDATE projects SET milestone_boundary_autocontinue = 0 WHERE id = 'p1'");
  test::LogCapture log;
  EXPECT_TRUE(pause(state_, board_));
  EXPECT_NE(log.text().find("milestone boundary: auto-advance PAUSED (continue-toggle off)"),
            std::string::npos);
  EXPECT_EQ(rows(), R"(1:{"kind":"boundary_pause","reason":"milestone_boundary_autocontinue_off"})");
  // No database: the toggle counts as off, and nothing is written.
  EXPECT_TRUE(pause(std::make_shared<ManagedState>(), board_));
  // The first two characters are enough here: the count is still 1, so the pause without a
  // database added no row.
  EXPECT_EQ(rows().substr(0, 2), "1:");
  // Inside a milestone the toggle is not asked.
  EXPECT_FALSE(pause(state_, boundary_board({{"m1", "done"}, {"m1", "up-next"}})));
}

}  // namespace
}  // namespace qb::pipeline
