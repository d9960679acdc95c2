/*
 * Follows history rows from a locked record change to the store. Code queues writes on a
 * ChainRecord inside with_chain_record, and one writer takes them over in that order after it has
 * reconciled the rows of earlier runs. A write that succeeds raises the project's history_rev and
 * notifies its subscribers, while a failed one does neither. The writer works on its own, so the
 * tests send a barrier and wait for its answer before they look at the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gsd/chain/registry.h"
#include "gsd_chain_fixture.h"
#include "support/log_capture.h"

namespace qb::gsd {
namespace {

using test_support::history_row;

// The real store, with writes that fail on request and a log of what reached it.
class RecordingStore final : public StageHistoryStore {
 public:
  // Successful calls go on to `inner`, so the tests can check the database as well as the log.
  // `enabled` is what the registry sees as the history switch.
  explicit RecordingStore(std::shared_ptr<StageHistoryStore> inner, bool enabled = true)
      : inner_(std::move(inner)), enabled_(enabled) {}

  bool history_enabled() const override { return enabled_; }
  rt::Task<Result<void>> reconcile_interrupted(std::int64_t now_ms) override {
    // The call is noted before it can fail, so the log also counts failed attempts.
    note("reconcile");
    // Each failure uses up one of the requested ones. With 1, the first reconcile fails and the
    // second reaches the real store.
    if (fail_reconciles > 0) {
      --fail_reconciles;
      return failed();
    }
    return inner_->reconcile_interrupted(now_ms);
  }
  rt::Task<Result<void>> record_stage_start(StageHistoryRow row) override {
    // The stage id has to be read before the row is moved into the inner call.
    note("start " + row.stage_id);
    if (row.stage_id == fail_stage) return failed();
    return inner_->record_stage_start(std::move(row));
  }
  rt::Task<Result<void>> record_stage_end(StageHistoryRow row, StageHistoryOutcome outcome,
                                          std::optional<std::string> reason,
                                          std::int64_t ended_at) override {
    note("end " + row.stage_id);
    return inner_->record_stage_end(std::move(row), outcome, std::move(reason), ended_at);
  }
  // The three reads are passed on without a note, so calls() lists only the reconciles and writes.
  rt::Task<Result<std::vector<StageHistoryEntry>>> read_stage_history(std::string p) override {
    return inner_->read_stage_history(std::move(p));
  }
  rt::Task<Result<std::optional<std::string>>> newest_finished_stage_id(std::string p) override {
    return inner_->newest_finished_stage_id(std::move(p));
  }
  rt::Task<Result<std::optional<std::string>>> newest_finished_verb(std::string p) override {
    return inner_->newest_finished_verb(std::move(p));
  }

  std::vector<std::string> calls() {
    // Returns a copy made under the lock, because the writer may add to the list while a test
    // reads it.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::atomic<int> fail_reconciles{0};
  // Has no lock of its own, so set it before the registry is built and its writer can start.
  std::string fail_stage;

 private:
  // The message is distinctive so that a test can look for it in the log.
  static rt::Task<Result<void>> failed() { co_return fail(ErrorKind::Io, "disk I/O error"); }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<StageHistoryStore> inner_;
  bool enabled_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class GsdHistoryWriter : public test_support::ChainFixture {
 protected:
  // Returns once the writer has dealt with the writes queued before the call, whether they
  // succeeded or failed. Without it, a check could run before the rows have reached the store.
  void barrier(ChainRegistry& registry) {
    auto reply = send_history_barrier(registry);
    auto answered = rt::block_on(reply.wait());
    ASSERT_TRUE(answered.has_value());
  }
};

TEST_F(GsdHistoryWriter, StartAndEndInOneOperationRaiseHistoryRevTwiceWithTwoPublishes) {
  auto store = std::make_shared<RecordingStore>(store_);
  auto registry = make_registry(store);
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;
  subscribe_chain(*registry, "p1", ChainSubscriber{"s", [&](const ChainSnapshot& s) {
                                                     // The callback may run on another thread than the
                                                     // test, so the list needs its own lock.
                                                     std::lock_guard lock(seen_mutex);
                                                     seen.push_back(s.history_rev);
                                                     return true;
                                                   }});
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    auto row = history_row("p1", "s1", registry->started_at_ms() + 1);
    r.queued_history_writes.push_back(history_write::StartRow{row});
    r.queued_history_writes.push_back(history_write::EndRow{row, StageHistoryOutcome::Finished,
                                                            std::nullopt, row.started_at + 5});
    // Both rows are still on the record here. They are handed to the writer only when the locked
    // operation ends.
    EXPECT_EQ(r.queued_history_writes.size(), 2u);
  });
  barrier(*registry);
  // The test asked for no reconcile. The writer puts one in front of its first row by itself.
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"reconcile", "start s1", "end s1"}));
  EXPECT_EQ(gsd_chain_snapshot(*registry, "p1").history_rev, 2u);
  {
    std::lock_guard lock(seen_mutex);
    // One operation queued both rows, yet subscribers see 1 and then 2. The writes are published
    // one by one and not as a single jump to 2.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history WHERE outcome = 'finished'"), 1);
}

TEST_F(GsdHistoryWriter, AFailedWriteChangesNothingAndTheNextOneGoesOn) {
  qb::test::LogCapture log;
  auto store = std::make_shared<RecordingStore>(store_);
  store->fail_stage = "bad";
  // One failure covers the attempt made when the writer starts. The retry before the first row
  // succeeds, so the failure of "bad" comes from its own write.
  store->fail_reconciles = 1;
  auto registry = make_registry(store);
  int publishes = 0;
  subscribe_chain(*registry, "p1", ChainSubscriber{"s", [&](const ChainSnapshot&) {
                                                     ++publishes;
                                                     return true;
                                                   }});
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    r.queued_history_writes.push_back(history_write::StartRow{history_row("p1", "bad", 1)});
  });
  barrier(*registry);
  // The writer has handled the row by now, since the barrier answered. The unchanged revision
  // therefore shows a failed write, not one still pending.
  EXPECT_EQ(gsd_chain_snapshot(*registry, "p1").history_rev, 0u);
  EXPECT_EQ(publishes, 0);
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    r.queued_history_writes.push_back(history_write::StartRow{history_row("p1", "good", 2)});
  });
  barrier(*registry);
  // The revision counts successful writes only: "bad" added nothing, so "good" makes it 1.
  EXPECT_EQ(gsd_chain_snapshot(*registry, "p1").history_rev, 1u);
  EXPECT_EQ(publishes, 1);
  // The failed first reconcile is tried again before the next row, once.
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"reconcile", "reconcile", "start bad", "start good"}));
  std::string text = log.text();
  EXPECT_EQ(
      qb::test::LogCapture::count(text, "gsd stage history: the interrupted-row reconcile failed"), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(
                text, "gsd stage history: a write failed (project_id=p1, stage_id=bad, op=start)"),
            1u);
  // The log names the project, stage and operation, but the store's own error text must not appear
  // in it.
  EXPECT_EQ(text.find("disk I/O error"), std::string::npos);
}

TEST_F(GsdHistoryWriter, RowsOfAnEarlierRunAreInterruptedBeforeAnythingElse) {
  // A row left running by an earlier process: it started at 5, long before this registry, and has
  // no end.
  exec(
      "INSERT INTO gsd_stage_history (project_id, stage_id, origin, verb, phase, seat, command, "
      "agent_id, outcome, started_at) VALUES ('p1', 'stale', 'chain', 'x', '1', 's', '/gsd-x 1', "
      "'claude', 'running', 5)");
  auto registry = make_registry(store_);
  // No row is queued in this test, so starting the writer must be enough to trigger the reconcile.
  start_history_writer(*registry);
  barrier(*registry);
  // The interrupted row ends at the time this registry started, not at the time the reconcile
  // happened to run.
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history WHERE stage_id = 'stale' AND outcome = "
                  "'interrupted' AND ended_at = " +
                  std::to_string(registry->started_at_ms())),
            1);
}

TEST_F(GsdHistoryWriter, ABarrierAnswersAfterTheWritesQueuedBeforeIt) {
  auto store = std::make_shared<RecordingStore>(store_);
  auto registry = make_registry(store);
  // Three separate operations, so the barrier has to wait for more than the last one. One revision
  // for each write gives 3.
  for (int i = 0; i < 3; ++i)
    with_chain_record(*registry, "p1", [&](ChainRecord& r) {
      r.queued_history_writes.push_back(
          history_write::StartRow{history_row("p1", "s" + std::to_string(i), 100 + i)});
    });
  barrier(*registry);
  EXPECT_EQ(count("SELECT count(*) FROM gsd_stage_history"), 3);
  EXPECT_EQ(gsd_chain_snapshot(*registry, "p1").history_rev, 3u);
}

TEST_F(GsdHistoryWriter, WithHistoryOffQueuedRowsAreDroppedAndNoWriterIsMade) {
  auto store = std::make_shared<RecordingStore>(store_, false);
  auto registry = make_registry(store);
  start_history_writer(*registry);
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    r.queued_history_writes.push_back(history_write::StartRow{history_row("p1", "s", 1)});
  });
  // Looks at the record in a second operation, because the queue is emptied only after the first
  // one has ended.
  EXPECT_TRUE(with_chain_record(*registry, "p1",
                                [](ChainRecord& r) { return r.queued_history_writes.empty(); }));
  {
    // Reads the registry's internal writer pointer under its own mutex. A null pointer shows that
    // the earlier start_history_writer() call created nothing either.
    std::lock_guard lock(RegistryAccess::writer_mutex(*registry));
    EXPECT_EQ(RegistryAccess::writer(*registry), nullptr);
  }
  // With history off, not even the reconcile reaches the store.
  EXPECT_TRUE(store->calls().empty());
}

// Many threads change records and queue rows; the rows reach the store in
// the order of the locked operations.
TEST_F(GsdHistoryWriter, ConcurrentRecordChangesKeepTheOperationOrder) {
  auto store = std::make_shared<RecordingStore>(store_);
  auto registry = make_registry(store);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> order;  // written under the registry lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread uses the odd numbers for p1 and the even ones for p2. Counting from 0 to 24
        // gives 12 and 13, so the four threads queue 48 and 52 rows.
        std::string project = (i % 2) ? "p1" : "p2";
        with_chain_record(*registry, project, [&](ChainRecord& r) {
          std::string stage = "t" + std::to_string(t) + "-" + std::to_string(i);
          // Noted in the same locked operation that queues the row, so this list is the order the
          // store must see. Both projects share it, which works only because one lock covers them
          // both.
          order.push_back("start " + stage);
          r.epoch += 1;
          // The size already includes the entry just added, so the start times run from 1001 to
          // 1100 in the order of the lock.
          r.queued_history_writes.push_back(history_write::StartRow{
              history_row(project, stage, 1000 + static_cast<int>(order.size()))});
        });
        (void)gsd_chain_snapshot(*registry, project);
      }
    });
  // All threads must be done before the barrier is sent, or rows queued after it could be missing
  // from the comparison.
  for (auto& th : threads) th.join();
  barrier(*registry);
  auto calls = store->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "reconcile");
  // The reconcile is not part of the noted order, so it is taken off before the lists are
  // compared.
  calls.erase(calls.begin());
  EXPECT_EQ(calls, order);
  // 48 and 52 add up to 100, one revision for each row. The table cannot be counted instead, since
  // p2 goes over the limit of 50 rows and loses its oldest.
  EXPECT_EQ(gsd_chain_snapshot(*registry, "p1").history_rev +
                gsd_chain_snapshot(*registry, "p2").history_rev,
            static_cast<std::uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qb::gsd
