/*
 * Checks how card flips become ledger rows and how queued rows and graduate jobs reach their
 * background drains. The first test is a pure function from board text to rows; the others start
 * drains on a pool and watch the table and the log. An enqueue returns nothing, so a lost item
 * shows up only as a log line, with a different text for a queue not started, full or shut down.
 * Written rows appear later on another thread, hence the polling with eventually.
 */
#include "board/ledger_queues.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "board/course_store.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::CourseFixture;
using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(LifecycleRows, BuildsOneTransitionPayloadPerFlippedId) {
  // The board has two cards with id "a", one card without a role and one phase whose title is a
  // number, each of which takes a fallback below.
  const std::string board =
      R"([{"title":"Build","cards":[{"status":"doing","id":"a","role":"coder"},)"
      R"({"status":"done","id":"a","role":"tester"},{"status":"review","id":"b"}]},)"
      R"({"title":7,"cards":[{"status":"up-next","id":"c","role":"tester"}]}])";
  // One row per requested id, in request order, with the repeated "a" giving two rows. The first
  // card with that id wins, so "from" is "doing", not "done". An id not on the board still gets a
  // row, with an empty "from". The actor is the card's role, or "system" when there is none, and
  // the numeric title gives a null phase_title.
  EXPECT_EQ(
      card_flip_lifecycle_row(board, {"a", "ghost", "b", "c", "a"}, "done"),
      (Rows{
          {"coder",
           R"({"card_id":"a","from":"doing","to":"done","role":"coder","phase_title":"Build"})"},
          {"system", R"({"card_id":"ghost","from":"","to":"done","role":null,"phase_title":null})"},
          {"system",
           R"({"card_id":"b","from":"review","to":"done","role":null,"phase_title":"Build"})"},
          {"tester",
           R"({"card_id":"c","from":"up-next","to":"done","role":"tester","phase_title":null})"},
          {"coder",
           R"({"card_id":"a","from":"doing","to":"done","role":"coder","phase_title":"Build"})"}}));
  for (std::string_view status : {"up-next", "blocked", "awaiting"})
    EXPECT_TRUE(card_flip_lifecycle_row(board, {"a"}, status).empty()) << status;
  // An unreadable board gives no rows at all, unlike an id missing from a readable one.
  EXPECT_TRUE(card_flip_lifecycle_row("not a board", {"a"}, "done").empty());
}

using LedgerQueues = CourseFixture;

TEST_F(LedgerQueues, EnqueuesBeforeTheStartAreSkippedAndASecondStartDoesNothing) {
  test::LogCapture logs;
  LifecycleQueue rows;
  GraduateQueue jobs;
  // Neither queue has been started, so both items are dropped with a log line and not kept for
  // later.
  lifecycle_ledger_enqueue({"p1", "card_transition", "coder", "{}"}, rows);
  graduate_enqueue({"p1", "Build", GraduateTrigger::PhaseEnd}, jobs);
  EXPECT_FALSE(rows.started());
  EXPECT_FALSE(jobs.started());

  ASSERT_TRUE(start_lifecycle_ledger_drain(pool_, rows));
  // Returns false and leaves the first drain in charge of the queue.
  EXPECT_FALSE(start_lifecycle_ledger_drain(pool_, rows));
  lifecycle_ledger_enqueue({"p1", "card_transition", "coder", R"({"n":1})"}, rows);
  ASSERT_TRUE(test::eventually([&] {
    return count("SELECT count(*) FROM planning_ledger WHERE payload_json = '{\"n\":1}'") == 1;
  }));
  // The total is one as well, which shows that the row sent before the start was not written late.
  EXPECT_EQ(count("SELECT count(*) FROM planning_ledger"), 1);

  const std::string text = logs.text();
  EXPECT_NE(text.find("lifecycle ledger enqueue skipped: queue not initialized (pre-pool boot) "
                      "project_id=p1 event_type=card_transition"),
            std::string::npos);
  EXPECT_NE(text.find("graduate enqueue skipped: queue not initialized (pre-pool boot) "
                      "project_id=p1 phase_title=Build"),
            std::string::npos);
}

TEST_F(LedgerQueues, AFailedInsertIsLoggedAndTheNextRowStillWritten) {
  test::LogCapture logs;
  LifecycleQueue rows;
  ASSERT_TRUE(start_lifecycle_ledger_drain(pool_, rows));
  // The bad row goes in first, so the arrival of the good one shows that the drain carried on past
  // the failure.
  lifecycle_ledger_enqueue({"p1", "not_a_type", "system", "{}"}, rows);
  lifecycle_ledger_enqueue({"p1", "card_transition", "system", "{}"}, rows);
  ASSERT_TRUE(test::eventually([&] {
    return count("SELECT count(*) FROM planning_ledger WHERE event_type = 'card_transition'") == 1;
  }));
  EXPECT_EQ(count("SELECT count(*) FROM planning_ledger"), 1);
  const std::string text = logs.text();
  EXPECT_NE(
      text.find("lifecycle ledger drain: INSERT failed (best-effort, D4) project_id=p1 "
                "event_type=not_a_type error=INSERT planning_ledger: CHECK constraint failed"),
      std::string::npos)
      << text;
}

// The drain waits for a connection that the test holds; the queue fills, the
// 1025th pending row is dropped, and a board writer still completes.
TEST_F(LedgerQueues, AStalledDrainNeverHoldsUpAWriter) {
  test::LogCapture logs("warn");
  // The 50 second timeout keeps the drain's wait from expiring while the test fills the queue; a
  // timeout would lose the row in hand and spoil the count.
  db::PoolHandle one{db::PoolOptions{
      .path = db_path_, .max_connections = 1, .acquire_timeout = std::chrono::seconds(50)}};
  auto held = one.acquire_blocking();
  ASSERT_TRUE(held);
  LifecycleQueue rows;
  ASSERT_TRUE(start_lifecycle_ledger_drain(one, rows));
  lifecycle_ledger_enqueue({"p1", "card_transition", "system", "{}"}, rows);
  // Once the drain is waiting for a connection it has taken the first row off the queue. Filling
  // before that point would make the number of dropped rows depend on timing.
  ASSERT_TRUE(test::eventually([&] { return one.waiting() == 1; }));
  for (std::size_t i = 0; i < kLedgerQueueCapacity; ++i)
    lifecycle_ledger_enqueue({"p1", "card_transition", "system", "{}"}, rows);
  // One more than the queue holds, so this row is the one dropped.
  lifecycle_ledger_enqueue({"p1", "card_transition", "system", R"({"last":true})"}, rows);

  set_board("p1", R"([{"cards":[{"status":"doing","id":"a"}]}])");
  auto flip = board_step("flip", [](Board& b) -> Result<std::vector<std::string>> {
    find_card(b, "a")->status = "done";
    return std::vector<std::string>{"a"};
  });
  // The writer runs while the drain is still stuck and the queue is full, and it works through
  // registry_, not through the held pool.
  auto written = run(run_board_writer(registry_, "p1", {.name = "flip", .skipping = "flip"}, flip));
  ASSERT_TRUE(written && written->written);

  *held = db::Lease();
  // With the connection given back, the row in the drain's hand and the 1024 queued ones are
  // written: 1 + 1024 = 1025.
  ASSERT_TRUE(
      test::eventually([&] { return count("SELECT count(*) FROM planning_ledger") == 1025; },
                       std::chrono::seconds(30)));
  const std::string text = logs.text();
  EXPECT_EQ(test::LogCapture::count(
                text,
                "lifecycle ledger enqueue dropped: queue full (write burst; flip unaffected) "
                "project_id=p1 event_type=card_transition"),
            1u);
}

TEST_F(LedgerQueues, AfterShutdownEnqueuesSayTheDrainIsGone) {
  test::LogCapture logs;
  LifecycleQueue rows;
  GraduateQueue jobs;
  ASSERT_TRUE(start_lifecycle_ledger_drain(pool_, rows));
  ASSERT_TRUE(start_graduate_drain(pool_, jobs));
  // Ends the drains while the queues still count as started, so the enqueues below report a drain
  // that is gone, not a queue that was never initialized.
  runtime_.stop_and_join();
  lifecycle_ledger_enqueue({"p1", "card_transition", "system", "{}"}, rows);
  graduate_enqueue({"p1", "", GraduateTrigger::CardChange}, jobs);
  const std::string text = logs.text();
  EXPECT_NE(text.find("lifecycle ledger enqueue dropped: drain task gone (shutdown) project_id=p1 "
                      "event_type=card_transition"),
            std::string::npos);
  EXPECT_NE(text.find("graduate enqueue dropped: drain task gone (shutdown) project_id=p1"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::course
