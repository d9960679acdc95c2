/*
 * Checks what record_dispatched_turn leaves in the live entry, the stored snapshot and the
 * coordinator's run record, and what it refuses. A test seeds the live counters through
 * with_entry, runs the coroutine to its end with block_on and compares the copies. SetUp has to
 * insert the project row and hand the pool to the coordinator before the first record. The last
 * test leaves recording aside and checks the verdict tally.
 */
#include "pipeline/dispatched_turns.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "log_lines.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

using test_lines::count_lines;

class DispatchedTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    run_sql("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
    ASSERT_TRUE(coord_->snapshot_pool.set(pool_));
  }
  void run_sql(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
  }
  Result<void> record(std::string session, std::uint32_t depth,
                      std::optional<std::string> card = std::nullopt) {
    return rt::block_on(record_dispatched_turn(
        services_,
        DispatchRecord{"p1", RoleId::coder(), std::move(session), std::move(card), depth}));
  }
  std::uint32_t durable_total_turns() {
    auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
    // 9999 marks a failed load or a missing snapshot, so neither can pass for the count a test
    // expects.
    return snap && *snap ? (*snap)->total_turns : 9999;
  }

  test::TempDir dir_;
  // Members are built in this order and destroyed in reverse: the path needs the directory, the
  // pool needs the path, and the pool is gone before the directory is removed.
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  PipelineServices services_ = make_pipeline_services();
  std::shared_ptr<PipelineSnapshotCoordinator> coord_ = services_.coordinator;
};

TEST_F(DispatchedTurnsTest, TheFiftyFirstHandoffTurnIsRefusedAndRootTurnsAreNot) {
  // One below the cap of 50: s49 at depth 1 brings the count to 50, s50 at depth 2 finds 50 and is
  // refused.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 49; });
  ASSERT_TRUE(record("s49", 1, "  C-1 "));
  EXPECT_EQ(durable_total_turns(), 50u);
  auto refused = record("s50", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "TotalTurnsExceeded { current: 50, cap: 50 }");
  // Depth 0 passes at the cap and leaves the count at 50. Its blank card is kept as no card, while
  // "  C-1 " above is kept trimmed.
  ASSERT_TRUE(record("root", 0, "   "));
  auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->turns.size(), 2u);
  EXPECT_EQ(entry->turns[0].card_id, "C-1");
  EXPECT_FALSE(entry->turns[1].card_id);
  EXPECT_EQ(entry->total_turns, 50u);
  // Counts both recorded turns, the root one included, but not the refused one.
  EXPECT_EQ(entry->committed_dispatches, 2u);
  EXPECT_EQ(coord_->run_record("p1")->sessions.size(), 2u);
}

TEST_F(DispatchedTurnsTest, AFailedWriteRecordsNothingAndAStoppedProjectIsRefused) {
  run_sql("CREATE TRIGGER frozen BEFORE INSERT ON pipeline_snapshot BEGIN "
          "SELECT RAISE(ABORT, 'frozen'); END");
  auto failed = record("s1", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "record dispatched turn snapshot write failed; live pipeline restored: upsert "
            "pipeline_snapshot: frozen");
  EXPECT_FALSE(services_.live->holds("p1"));
  EXPECT_FALSE(coord_->run_record("p1"));
  run_sql("DROP TRIGGER frozen");
  // The turn after the stop has depth 0, so its refusal cannot come from the turn cap.
  record_stop(*coord_, "p1");
  auto stopped = record("s2", 0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "pipeline callback rejected: project p1 stopped at generation 1");
}

TEST_F(DispatchedTurnsTest, EveryFiftiethRootTurnWarnsOfTheOdometer) {
  // From 48 the three turns reach 49, 50 and 51, and just the middle one may warn.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.root_turns = 48; });
  test::LogCapture logs;
  ASSERT_TRUE(record("r49", 0));
  ASSERT_TRUE(record("r50", 0));
  ASSERT_TRUE(record("r51", 0));
  const std::string text = logs.text();
  EXPECT_NE(text.find("root-turn odometer: this project has dispatched 50 depth-0 turns"),
            std::string::npos);
  // First and last match at the same place means one occurrence; the check before rules out none
  // at all.
  EXPECT_EQ(text.find("root-turn odometer"), text.rfind("root-turn odometer"));
}

TEST_F(DispatchedTurnsTest, VerdictsAreTalliedOnlyForARunThatKeepsATally) {
  tally_turn_verdict(*services_.live, "p1", true);
  EXPECT_FALSE(services_.live->holds("p1"));
  services_.live->with_entry("p1",
                                  [](agents::ActivePipeline& e) { e.verdict_tally.emplace(); });
  // Both calls raise the total and one of them the indeterminate count. The call made before the
  // entry existed is not caught up on, or the total would be 3.
  tally_turn_verdict(*services_.live, "p1", false);
  tally_turn_verdict(*services_.live, "p1", true);
  EXPECT_EQ(services_.live->copy_of("p1")->verdict_tally,
            (agents::VerdictTally{.verdict_total = 2, .verdict_indeterminate = 1}));
}

}  // namespace
}  // namespace qb::pipeline
