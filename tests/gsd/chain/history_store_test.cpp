/*
 * Pins what the history table holds after starts, ends and reconciles arrive in different orders,
 * and how it is read back. Rows are keyed by project and stage, come back newest first and are
 * limited to fifty per project. Most tests write through the store. Rows that it would not write
 * itself, such as malformed JSON, are inserted with plain SQL. The last test replaces the wait for
 * the database with a counter.
 */
#include "gsd/chain/history_store.h"

#include <gtest/gtest.h>

#include "gsd_chain_fixture.h"

namespace qb::gsd {
namespace {

using test_support::history_row;

// A task that is complete as soon as it is awaited, used in place of a real sleep.
rt::Task<void> done() {
  co_return;
}

class GsdStageHistoryStore : public test_support::ChainFixture {
 protected:
  void start(StageHistoryRow row) {
    ASSERT_TRUE(rt::block_on(store_->record_stage_start(std::move(row))));
  }
  void end(StageHistoryRow row, StageHistoryOutcome outcome, std::optional<std::string> reason,
           std::int64_t at) {
    ASSERT_TRUE(
        rt::block_on(store_->record_stage_end(std::move(row), outcome, std::move(reason), at)));
  }
  // A failed read is reported and then treated as an empty list, so the caller can go on to its
  // own checks without touching a missing value.
  std::vector<StageHistoryEntry> read(const std::string& project) {
    auto rows = rt::block_on(store_->read_stage_history(project));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<StageHistoryEntry>{});
  }
  // Keeps the order of the read, so front() is the newest stage and back() the oldest one kept.
  std::vector<std::string> ids(const std::string& project) {
    std::vector<std::string> out;
    for (const auto& e : read(project)) out.push_back(e.stage_id);
    return out;
  }
};

TEST_F(GsdStageHistoryStore, StartThenEndLeavesOneFinishedRowAndAnEarlyEndIsKept) {
  auto row = history_row("p1", "s1", 1000);
  row.phase_name = "Combat";
  row.conversation_id = "chat-1";
  start(row);
  end(row, StageHistoryOutcome::Finished, std::nullopt, 2000);
  auto rows = read("p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "finished");
  EXPECT_EQ(rows[0].ended_at, 2000);
  EXPECT_EQ(rows[0].phase_name, "Combat");
  EXPECT_EQ(rows[0].origin, "chain");
  // No conversation row was added for chat-1. The id is kept as written, and only the flag says
  // that the chat is not there.
  EXPECT_FALSE(rows[0].chat_exists);
  EXPECT_EQ(rows[0].conversation_id, "chat-1");

  // The end reaches the table first; the late start changes nothing.
  auto late = history_row("p1", "s2", 3000);
  std::string reason = json::to_string(StopReason{stop::ByUser{}});
  end(late, StageHistoryOutcome::Stopped, reason, 4000);
  // The late start carries another verb and time on purpose. If it overwrote the row, the checks
  // below would see execute-phase and 3500 in place of plan-phase and 3000.
  late.verb = "execute-phase";
  late.started_at = 3500;
  start(late);
  rows = read("p1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stage_id, "s2");
  EXPECT_EQ(rows[0].outcome, "stopped");
  EXPECT_EQ(rows[0].verb, "plan-phase");
  EXPECT_EQ(rows[0].started_at, 3000);
  EXPECT_EQ(rows[0].ended_at, 4000);
  ASSERT_TRUE(rows[0].stop_reason);
  EXPECT_EQ(*rows[0].stop_reason, StopReason{stop::ByUser{}});

  // A second start while running replaces the identity and the start time.
  auto again = history_row("p1", "s3", 5000);
  start(again);
  again.seat = "research";
  again.started_at = 5100;
  start(again);
  rows = read("p1");
  EXPECT_EQ(rows[0].seat, "research");
  EXPECT_EQ(rows[0].started_at, 5100);
  EXPECT_EQ(rows[0].outcome, "running");
}

TEST_F(GsdStageHistoryStore, TheFiftyFirstRowDropsTheOldestOfThatProjectOnly) {
  // This row is older than all those of p1. A limit counted over the whole table would drop it
  // first.
  start(history_row("p2", "other", 1));
  // Two rows share the oldest time: the one written first (smaller id) is older.
  start(history_row("p1", "old-a", 10));
  start(history_row("p1", "old-b", 10));
  // Two old rows and these 48 make exactly 50, so nothing has been dropped yet. Their times run
  // from 100 to 147.
  for (int i = 0; i < 48; ++i) start(history_row("p1", "s" + std::to_string(i), 100 + i));
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history WHERE project_id = 'p1'"), 50);
  start(history_row("p1", "newest", 1000));
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history WHERE project_id = 'p1'"), 50);
  auto kept = ids("p1");
  EXPECT_EQ(kept.front(), "newest");
  // old-a was dropped and old-b stayed, although both have the time 10. The tie is settled by the
  // order of writing.
  EXPECT_EQ(kept.back(), "old-b");
  EXPECT_EQ(ids("p2"), std::vector<std::string>{"other"});
}

TEST_F(GsdStageHistoryStore, ReconcileMarksEarlierRunningRowsInterrupted) {
  start(history_row("p1", "before", 100));
  start(history_row("p1", "at", 500));
  start(history_row("p2", "after", 900));
  // This row is marked running but already has an end time. The reconcile must not replace that 77
  // with its own time.
  exec(
      "INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, seat, command, "
      "agent_id, outcome, started_at, ended_at) VALUES ('p1', 'ended', 'typed', 'x', '1', 's', "
      "'/gsd-x 1', 'claude', 'running', 50, 77)");
  // The cut-off is exclusive: the row from 100 is interrupted and ends at 500, while the one that
  // started exactly at 500 keeps running.
  ASSERT_TRUE(rt::block_on(store_->reconcile_interrupted(500)));
  auto rows = read("p1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].stage_id, "at");
  EXPECT_EQ(rows[0].outcome, "running");
  EXPECT_EQ(rows[1].outcome, "interrupted");
  EXPECT_EQ(rows[1].ended_at, 500);
  EXPECT_EQ(rows[2].stage_id, "ended");
  EXPECT_EQ(rows[2].ended_at, 77);
  EXPECT_EQ(read("p2")[0].outcome, "running");
}

TEST_F(GsdStageHistoryStore, LanesAndStopReasonsReadLeniently) {
  auto row = history_row("p1", "review", 10);
  row.verb = "code-review";
  row.review_lanes = {"codex", "claude"};
  row.conversation_id = "c1";
  // With this row in place the chat of the review stage exists, unlike chat-1 in the first test.
  exec("INSERT INTO conversations (id, project_id, agent_id) VALUES ('c1', 'p1', 'claude')");
  start(row);
  start(history_row("p1", "no-lanes", 20));
  // The lanes are an object where a list belongs, and the stop reason has an unknown kind. Reading
  // must give an empty list and no reason instead of failing the whole history.
  exec(
      "INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, seat, command, "
      "agent_id, review_lanes_json, outcome, stop_reason_json, started_at) VALUES ('p1', 'odd', "
      "'typed', 'x', '1', 's', '/gsd-x 1', 'claude', '{\"a\":1}', 'stopped', "
      "'{\"kind\":\"nope\"}', "
      "30)");
  // A stage without lanes is stored as NULL, not as an empty JSON list. Both read back as an empty
  // vector.
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history WHERE stage_id = 'no-lanes' AND "
                  "review_lanes_json IS NULL"),
            1);
  auto rows = read("p1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].review_lanes.empty());
  EXPECT_FALSE(rows[0].stop_reason);
  EXPECT_TRUE(rows[1].review_lanes.empty());
  // The lanes keep the order they were given in. Sorted by name, claude would come first.
  EXPECT_EQ(rows[2].review_lanes, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_TRUE(rows[2].chat_exists);
}

TEST_F(GsdStageHistoryStore, NewestRowQuestionsAnswerOnlyAFinishedNewestRow) {
  // value() throws if the read failed, so std::nullopt in the checks means that the store answered
  // and had nothing to name.
  auto finished = [&] { return rt::block_on(store_->newest_finished_stage_id("p1")).value(); };
  auto verb = [&] { return rt::block_on(store_->newest_finished_verb("p1")).value(); };
  EXPECT_EQ(finished(), std::nullopt);
  auto row = history_row("p1", "s1", 10);
  end(row, StageHistoryOutcome::Finished, std::nullopt, 20);
  EXPECT_EQ(finished(), "s1");
  EXPECT_EQ(verb(), "plan-phase");
  // Once s2 is running, the finished s1 is no longer reported. The question is about the newest
  // row, not about the newest finished one.
  start(history_row("p1", "s2", 30));
  EXPECT_EQ(finished(), std::nullopt);
  EXPECT_EQ(verb(), std::nullopt);
}

TEST_F(GsdStageHistoryStore, WaitsForTheDatabaseThenSaysWhyNot) {
  int sleeps = 0;
  ReadySleep count_sleep = [&sleeps](std::chrono::milliseconds) {
    ++sleeps;
    return done();
  };
  // There is no registry at all here, so the store gives up after 600 waits. The injected sleep
  // only counts, so the test does not take that long.
  DbStageHistoryStore no_registry(nullptr, count_sleep);
  auto a = rt::block_on(no_registry.read_stage_history("p1"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "the database is not ready");
  EXPECT_EQ(sleeps, 600);

  sleeps = 0;
  // Now the registry exists but no pool was installed in it. The store waits just as often and
  // then reports the other cause, and a write gives up in the same way as a read.
  DbStageHistoryStore no_pool(std::make_shared<db::PoolRegistry>(), count_sleep);
  auto b = rt::block_on(no_pool.reconcile_interrupted(1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "quillbark.db connection not initialized");
  EXPECT_EQ(sleeps, 600);
}

}  // namespace
}  // namespace qb::gsd
