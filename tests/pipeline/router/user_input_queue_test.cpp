// The user input queue against a real database: its limits and texts, the
// preview cut, removal, racing changes, a restart, and what a save that
// could not run or failed leaves for the next change and for the mirror.

#include "pipeline/user_input_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/events/emit.h"
#include "db/migrate.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

// Gives each test a migrated database in its own directory and a sink that records emitted events.
// The pool is deliberately not handed to queues_ here: a test calls seed_pool itself when saves
// should reach the database, so the time before the pool arrives can be tested as well.
class UserInputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
    events::attach_sink(sink_);
  }
  void TearDown() override { events::detach_sink(sink_.get()); }

  Result<std::vector<QueuedUserInput>> enqueue(std::string body, std::string project = "p1") {
    return rt::block_on(enqueue_user_input(queues_, std::move(project), std::move(body)));
  }
  void persist(std::string reason = "mid-run admission") {
    rt::block_on(persist_and_mirror_queue(queues_, "p1", std::move(reason)));
  }
  std::vector<QueuedUserInput> memory() { return rt::block_on(queue_snapshot(queues_, "p1")); }
  // Reads through pool_ and not through queues_, so it shows what is stored whatever memory holds.
  // A load error marks the test as failed and yields an empty list, so the test carries on.
  std::vector<QueuedUserInput> rows() {
    auto loaded = rt::block_on(load_queue(pool_, "p1"));
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(std::vector<QueuedUserInput>{});
  }
  std::string last_mirror() {
    auto events = sink_->snapshot();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == "quillbark://queue-mirror") return it->second;
    return "<none>";
  }
  // Queues are compared by id and order, because a loaded item is marked restored and the same
  // item in memory isn't.
  static std::vector<std::string> ids(const std::vector<QueuedUserInput>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.item_id);
    return out;
  }

  // Members are built from the top down and destroyed in reverse: path_ needs dir_, pool_ needs
  // path_, and the pool goes before the runtime and the directory.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{4};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<UserInputQueues> queues_ = std::make_shared<UserInputQueues>();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
};

TEST_F(UserInputQueueTest, TheLimitsRefuseWithTheirTypedTexts) {
  // 4097 bytes is one over the limit. The refusal must leave nothing behind, since the 4096-byte
  // body and the nine items of the loop then make exactly ten.
  EXPECT_EQ(enqueue(std::string(4097, 'x')).error().message(), "quillbark:queue-body-too-long:p1");
  ASSERT_TRUE(enqueue(std::string(4096, 'x')));
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(enqueue("item " + std::to_string(i)));
  EXPECT_EQ(memory().size(), 10u);
  // Full is tested before the body's size.
  EXPECT_EQ(enqueue("eleventh").error().message(), "quillbark:queue-full:p1");
  EXPECT_EQ(enqueue(std::string(5000, 'x')).error().message(), "quillbark:queue-full:p1");
  EXPECT_EQ(memory().size(), 10u);
  // Another project's queue is its own.
  EXPECT_TRUE(enqueue("other", "p2"));
}

TEST_F(UserInputQueueTest, ThePreviewIsCutOnACharacterBoundary) {
  // In UTF-8 the ellipsis takes three bytes and the accented letter two. The 280-byte limit covers
  // the kept text only, so 281 letters give a preview of 280 + 3 = 283 bytes.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string body;
    std::string preview;
  } cases[] = {
      {std::string(280, 'a'), std::string(280, 'a')},
      {std::string(281, 'a'), std::string(280, 'a') + ellipsis},
      // A two-byte character over bytes 279 and 280 is left out whole.
      {std::string(279, 'a') + e_acute + "tail", std::string(279, 'a') + ellipsis},
      {std::string(278, 'a') + e_acute + "tail", std::string(278, 'a') + e_acute + ellipsis},
  };
  // In the last two cases the accented letter ends at byte 281 or at byte 280. The first is over
  // the limit and drops the letter, leaving 279 bytes; the second fits exactly and keeps it.
  for (const auto& c : cases) EXPECT_EQ(queue_preview(c.body), c.preview) << c.body.size();
  auto queued = enqueue(std::string(300, 'b'));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->back().preview, std::string(280, 'b') + ellipsis);
  EXPECT_EQ(queued->back().body, std::string(300, 'b'));
  EXPECT_EQ(queued->back().item_id.size(), 36u);
  EXPECT_FALSE(queued->back().restored);
}

TEST_F(UserInputQueueTest, RemovalKeepsTheOrderAndRefusesUnknownItems) {
  // Nothing was ever queued for p1, and that gives the same error as an unknown id in a filled
  // queue.
  auto none = rt::block_on(remove_queued_item(queues_, "p1", "x"));
  EXPECT_EQ(none.error().message(), "quillbark:queue-item-not-found:p1");
  ASSERT_TRUE(enqueue("one"));
  ASSERT_TRUE(enqueue("two"));
  auto three = enqueue("three");
  // A successful enqueue returns the whole queue after the change, so the third result holds all
  // three ids in order.
  const auto all = ids(*three);
  auto left = rt::block_on(remove_queued_item(queues_, "p1", all[1]));
  ASSERT_TRUE(left);
  EXPECT_EQ(ids(*left), (std::vector<std::string>{all[0], all[2]}));
  EXPECT_EQ(rt::block_on(remove_queued_item(queues_, "p1", all[1])).error().message(),
            "quillbark:queue-item-not-found:p1");
  // The pool arrives only after the removal, so this save writes the remaining two items at once.
  // Their positions are numbered afresh as 0,1 and don't keep the gap of 0,2.
  ASSERT_TRUE(queues_->seed_pool(pool_));
  persist("cancel");
  EXPECT_EQ(test::pool_text(pool_, "SELECT group_concat(position) FROM user_input_queue"), "0,1");
  EXPECT_EQ(ids(rows()), ids(memory()));
}

TEST_F(UserInputQueueTest, RacingEnqueuesLeaveTheRowsEqualToMemory) {
  ASSERT_TRUE(queues_->seed_pool(pool_));
  // Ten fit; the other forty are refused, and every one of them saves.
  std::vector<std::thread> racers;
  for (int i = 0; i < 50; ++i)
    racers.emplace_back([this, i] {
      (void)enqueue("racer " + std::to_string(i));
      // A refused racer saves too, so up to fifty saves compete, and one holding a shorter, older
      // queue must not be the last to commit.
      persist();
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(memory().size(), 10u);
  EXPECT_EQ(ids(rows()), ids(memory()));
}

TEST_F(UserInputQueueTest, RacingAdmittedItemsAreAllInTheLastSave) {
  ASSERT_TRUE(queues_->seed_pool(pool_));
  // Every racer is admitted, so no later save repairs an older one committed last.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> racers;
    for (int i = 0; i < 10; ++i)
      racers.emplace_back([this, i] {
        // A failed ASSERT here leaves only this thread's lambda and skips its save; the size check
        // after the joins is what stops the test.
        ASSERT_TRUE(enqueue("racer " + std::to_string(i)));
        persist();
      });
    for (auto& t : racers) t.join();
    ASSERT_EQ(memory().size(), 10u);
    ASSERT_EQ(ids(rows()), ids(memory())) << "round " << round;
    // Ten items fill the queue, so memory and rows are both emptied here or the next round's
    // enqueues would be refused.
    rt::block_on(replace_queue(queues_, "p1", {}));
    persist("cancel");
  }
}

TEST_F(UserInputQueueTest, ARestartBringsTheItemsBackMarkedRestored) {
  ASSERT_TRUE(queues_->seed_pool(pool_));
  ASSERT_TRUE(enqueue("first"));
  ASSERT_TRUE(enqueue("second"));
  persist();
  // Loading the rows again stands in for the restart; queues_ stays alive so that its ids can be
  // compared with the loaded ones.
  auto restarted = rows();
  ASSERT_EQ(restarted.size(), 2u);
  EXPECT_EQ(restarted[0].body, "first");
  EXPECT_EQ(restarted[1].body, "second");
  EXPECT_TRUE(restarted[0].restored && restarted[1].restored);
  EXPECT_EQ(ids(restarted), ids(memory()));
}

TEST_F(UserInputQueueTest, ANotYetSavedQueueIsSavedByTheNextChangeAndTheMirrorSaysSo) {
  ASSERT_TRUE(enqueue("before the pool"));
  // Without a pool there is nowhere to write, yet the mirror is still sent and reports the queue
  // as unsaved.
  persist();
  EXPECT_NE(last_mirror().find(R"("saved":false)"), std::string::npos) << last_mirror();
  EXPECT_TRUE(rows().empty());

  ASSERT_TRUE(queues_->seed_pool(pool_));
  // A failing disk: the save fails, memory keeps the item, the mirror says unsaved.
  test::pool_exec(pool_,
                  "CREATE TRIGGER refuse_rows BEFORE INSERT ON user_input_queue BEGIN "
                  "SELECT RAISE(FAIL, 'disk full'); END");
  ASSERT_TRUE(enqueue("while the disk is full"));
  persist();
  EXPECT_EQ(memory().size(), 2u);
  // Still no rows, so seeding the pool didn't write the earlier item by itself, and the failed
  // save left no part of the queue behind.
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(last_mirror().find(R"("saved":false)"), std::string::npos) << last_mirror();

  test::pool_exec(pool_, "DROP TRIGGER refuse_rows");
  ASSERT_TRUE(enqueue("after"));
  persist();
  EXPECT_EQ(ids(rows()), ids(memory()));
  // One successful save stores the whole queue: the item from before the pool, the one refused by
  // the trigger and the new one.
  EXPECT_EQ(rows().size(), 3u);
  const std::string mirror = last_mirror();
  EXPECT_NE(mirror.find(R"("saved":true)"), std::string::npos) << mirror;
  // The mirror never carries a body.
  EXPECT_EQ(mirror.find("\"body\""), std::string::npos) << mirror;
}

TEST_F(UserInputQueueTest, AnAdmissionWaitsForThePoolSeededAtStartUp) {
  std::thread seeder([this] {
    // The seed lands while the waiter is parked.
    std::this_thread::yield();
    queues_->seed_pool(pool_);
  });
  // The yield promises no order, so the seed may also land before the wait begins. The wait has to
  // return true either way.
  EXPECT_TRUE(rt::block_on(queues_->wait_for_pool(std::chrono::seconds(10))));
  seeder.join();
  // A seed belongs to one UserInputQueues object. This second one never gets a pool, so its wait
  // ends with false after 20 milliseconds.
  auto other = std::make_shared<UserInputQueues>();
  EXPECT_FALSE(rt::block_on(other->wait_for_pool(std::chrono::milliseconds(20))));
}

}  // namespace
}  // namespace qb::pipeline
