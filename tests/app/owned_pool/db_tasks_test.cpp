/*
 * Runs the saturation watch and the WAL checkpoint task through minutes of schedule without real
 * waiting. The watch is fed ticks directly, while the two coroutines run under rt::block_on on a
 * VirtualClock, whose sleeps end at once and move the time. A hook on the clock ends the endless
 * loops from outside, by closing the pool or requesting a stop at a chosen time. Observers note
 * when an outcome came, and the notes are checked after block_on returns.
 */
#include "app/owned_pool/db_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>

#include "app/owned_pool/virtual_clock.h"
#include "db/connection.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::owned_pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SaturationWatch, WarnsOnTheFirstSaturatedTickThenAtMostEvery75Seconds) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::size_t>> ticks;  // size, idle; one per 15 s
    std::vector<int> warning_ticks;
  };
  const std::pair<std::uint32_t, std::size_t> full{64, 0}, calm{10, 3}, one_short{63, 0};
  // Tick 5 is 75 s after tick 0. In the first case ticks 1 to 4 are saturated but silent, and tick
  // 8 is just 45 s after the second warning. In the second case the calm gap does not restart the
  // wait, so ticks 3 and 4 stay silent too.
  const Case cases[] = {
      {"saturated at start for two minutes",
       {full, full, full, full, full, full, full, full, full},
       {0, 5}},
      {"ends, comes back after 30 s", {full, calm, calm, full, full, full, full}, {0, 5}},
      {"63 of 64 in use, none idle", {one_short, one_short, one_short}, {}},
      {"all out but one idle", {{64, 1}, {64, 1}}, {}},
      {"first saturation after a calm minute", {calm, calm, calm, calm, full}, {4}},
  };
  for (const auto& c : cases) {
    SaturationWatch watch;
    std::vector<int> warned;
    for (int i = 0; i < static_cast<int>(c.ticks.size()); ++i)
      if (watch.tick(c.ticks[i].first, c.ticks[i].second, 64)) warned.push_back(i);
    EXPECT_EQ(warned, c.warning_ticks) << c.what;
  }
}

TEST(SaturationWatch, TheCounterStopsAtItsMaximum) {
  SaturationWatch watch;
  for (int i = 0; i < 1000; ++i) (void)watch.tick(0, 0, 64);
  // Counting starts at 60, so the first tick brings it to 75 and can warn at once. These 1000 calm
  // ticks add 15 each with no warning to reset it: 60 + 15000 = 15060.
  EXPECT_EQ(watch.seconds_since_warning(), 60u + 15u * 1000u);
}

TEST(PoolSaturationMonitor, WarnsAtTheFirstTickAnd75SecondsLaterThenEndsWithThePool) {
  test::TempDir dir;
  db::PoolHandle pool(db::PoolOptions{.path = dir / "q.db", .max_connections = 64});
  std::vector<db::Lease> leases;
  for (int i = 0; i < 64; ++i) leases.push_back(std::move(*pool.acquire_blocking()));
  ASSERT_EQ(pool.size(), 64u);

  auto clock = std::make_shared<test::VirtualClock>();
  std::mutex mutex;
  std::vector<rt::Clock::duration> warned_at;
  bool closed = false;
  // The hook runs inside the sleep that reaches 150 s, before the monitor looks at the pool again,
  // so the warning due at that moment does not come. The leases go back before the close, and the
  // flag keeps a later move from closing twice.
  clock->on_move([&](rt::Clock::duration at) {
    std::lock_guard lock(mutex);
    if (at >= 150s && !closed) {
      closed = true;
      leases.clear();
      pool.close_blocking();
    }
  });
  rt::Runtime rt(2);
  rt::block_on(pool_saturation_monitor(
      pool, {.clock = clock, .observer = [&](std::uint32_t size, std::size_t idle) {
               EXPECT_EQ(size, 64u);
               EXPECT_EQ(idle, 0u);
               warned_at.push_back(clock->elapsed());
             }}));
  EXPECT_EQ(warned_at, (std::vector<rt::Clock::duration>{0s, 75s}));
}

class WalCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::Connection::open_app(db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000));"));
    writer = std::move(*conn);  // kept open, so closing does not checkpoint the log away
  }

  // A missing log counts as size 0, the same as a truncated one.
  std::uintmax_t wal_size() const {
    std::error_code ec;
    auto size = fs::file_size(fs::path(db_path.string() + "-wal"), ec);
    return ec ? 0 : size;
  }

  test::TempDir dir;
  fs::path db_path = dir / "quillbark.db";
  db::Connection writer;
};

TEST_F(WalCheckpoint, FirstCheckpointComesAfter30SecondsAndTruncatesTheLog) {
  ASSERT_GT(wal_size(), 0u);
  auto clock = std::make_shared<test::VirtualClock>();
  std::stop_source stop;
  // The second sleep ends at 60 s and the stop is requested within it, so the checkpoint at 30 s
  // stays the only one.
  clock->on_move([&](rt::Clock::duration at) {
    if (at >= 60s) stop.request_stop();
  });
  std::vector<std::pair<rt::Clock::duration, Result<CheckpointRow>>> seen;
  rt::Runtime rt(2);
  rt::block_on(wal_checkpoint_task(
      db_path,
      {.clock = clock, .stop = stop.get_token(), .observer = [&](const Result<CheckpointRow>& row) {
         seen.emplace_back(clock->elapsed(), row);
       }}));

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 30s);
  ASSERT_TRUE(seen[0].second) << seen[0].second.error().message();
  EXPECT_TRUE(seen[0].second->reset());
  EXPECT_EQ(wal_size(), 0u);
}

TEST(WalCheckpointTask, AMissingDatabaseDisablesTheTaskWithoutCreatingTheFile) {
  test::TempDir dir;
  auto clock = std::make_shared<test::VirtualClock>();
  int outcomes = 0;
  bool failed = false;
  rt::Runtime rt(2);
  rt::block_on(wal_checkpoint_task(
      dir / "missing.db", {.clock = clock, .observer = [&](const Result<CheckpointRow>& r) {
                             ++outcomes;
                             failed = !r;
                           }}));
  EXPECT_EQ(outcomes, 1);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  // Time has not moved: the task reported its failure and ended before its first sleep.
  EXPECT_EQ(clock->elapsed(), rt::Clock::duration::zero());
}

}  // namespace
}  // namespace qb::owned_pool
