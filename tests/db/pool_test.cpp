/*
 * Exercises the connection pool on a real SQLite file: time-outs, slow-take reports, serving
 * order, the size ceiling, retirement and closing. To make a take wait, a test holds the only
 * lease of a one-connection pool and lets it go later; pool.waiting() tells when a taker has
 * really joined the line. A lease gives its connection back when it is destroyed, so the scopes
 * and moves here decide when a waiter can go on. Retirement is tested with a clock set by hand, so
 * limits of 600 and 1800 seconds are reached at once.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logging.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::db {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls every millisecond for up to five seconds. A fatal assertion returns only from this
// function, so on a time-out the test is marked failed but its caller goes on.
void wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions options(std::uint32_t max, std::chrono::milliseconds timeout) {
    return PoolOptions{
        .path = dir_ / "quillbark.db", .max_connections = max, .acquire_timeout = timeout};
  }

  test::TempDir dir_;
  rt::Runtime rt_{2};
};

TEST_F(PoolTest, ConnectionsCarryTheApplicationSettings) {
  PoolHandle pool(options(4, 1s));
  auto settings = rt::block_on(pool.run([](Connection& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> values;
    for (auto sql : {"PRAGMA foreign_keys", "PRAGMA synchronous", "PRAGMA busy_timeout"}) {
      ASSIGN_OR_RETURN(auto v, c.query_int64(sql));
      values.push_back(v.value_or(-1));
    }
    ASSIGN_OR_RETURN(Statement mode, c.prepare("PRAGMA journal_mode"));
    ASSIGN_OR_RETURN(bool row, mode.step());
    values.push_back(row && mode.column_text(0) == "wal" ? 1 : 0);
    // Database work blocks, so run() must move the callback off the io threads; this is read
    // inside the callback, where it counts.
    values.push_back(rt::in_io_thread() ? 1 : 0);
    return values;
  }));
  ASSERT_TRUE(settings) << settings.error().message();
  // foreign keys on, synchronous NORMAL (1), 15 s busy time-out, WAL, not on an io thread
  EXPECT_EQ(*settings, (std::vector<std::int64_t>{1, 1, 15000, 1, 0}));
}

TEST_F(PoolTest, ATakeThatWaitsTooLongFailsWithThePoolText) {
  PoolHandle pool(options(1, 150ms));
  auto held = pool.acquire_blocking();
  ASSERT_TRUE(held);

  auto async_take = rt::block_on(pool.acquire());
  ASSERT_FALSE(async_take);
  EXPECT_EQ(async_take.error().message(), "pool timed out while waiting for an open connection");
  EXPECT_EQ(async_take.error().kind(), ErrorKind::Timeout);

  auto blocking_take = pool.acquire_blocking();
  ASSERT_FALSE(blocking_take);
  EXPECT_EQ(blocking_take.error().message(), "pool timed out while waiting for an open connection");
  // A take that timed out must leave the line, or a returned connection could later be offered to
  // a taker that has gone.
  EXPECT_EQ(pool.waiting(), 0u);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST_F(PoolTest, ASlowTakeIsReportedUnderTheAcquireTarget) {
  PoolOptions opts = options(1, 5s);
  // Each wait below lasts at least 250 ms, well over this threshold and far under the 5 s
  // time-out, so the take is slow but succeeds.
  opts.slow_acquire_threshold = 100ms;
  PoolHandle pool(opts);
  log::PipelineOptions logging;
  logging.logs_dir = dir_ / "logs";
  logging.filter = *log::LevelFilter::parse("info");
  auto guards = log::init_logging_with(std::move(logging));
  ASSERT_TRUE(guards) << guards.error().message();

  // The lease is a temporary that ends with this statement, so the only connection is back before
  // the loop takes it.
  ASSERT_TRUE(pool.acquire_blocking());  // served at once: nothing to report
  for (bool blocking : {false, true}) {
    auto held = pool.acquire_blocking();
    ASSERT_TRUE(held);
    auto release = std::async(std::launch::async, [&] {
      // The hold is timed from the moment the taker is in line. Sleeping from the start of the
      // thread could let the connection go before the wait had begun.
      wait_until([&] { return pool.waiting() == 1; });
      std::this_thread::sleep_for(250ms);
      // Moving the lease into a local gives the connection back when this lambda ends, on a thread
      // other than the one that took it.
      auto gone = std::move(*held);
    });
    auto taken = blocking ? pool.acquire_blocking() : rt::block_on(pool.acquire());
    EXPECT_TRUE(taken) << blocking;
    // The thread uses `held` by reference, so it must have finished before this pass of the loop
    // destroys it.
    release.get();
  }
  guards = fail(ErrorKind::Internal, "flushed");  // drops the pipeline, writing every line

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t reports = 0;
  // The needle includes the level and the target, so a report logged under another name or
  // severity would not be counted. One is expected for the async pass and one for the blocking
  // pass.
  const std::string needle =
      " WARN quillbark::db::pool::acquire: a database connection was slow to acquire waited_ms=";
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++reports;
  EXPECT_EQ(reports, 2u) << log;
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  PoolHandle pool(options(1, 5s));
  auto held = pool.acquire_blocking();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held).connection());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  auto record = [&](int i) {
    std::lock_guard lock(order_mutex);
    order.push_back(i);
  };
  for (int i = 0; i < 6; ++i) {
    // Takers 2 and 5 block a thread of their own, while 0, 1, 3 and 4 are coroutines.
    if (i % 3 == 2) {
      // Blocking takers queue in the same line as the async ones.
      done.push_back(std::async(std::launch::async, [&, i] {
        auto lease = pool.acquire_blocking();
        ASSERT_TRUE(lease);
        record(i);
      }));
    } else {
      done.push_back(asio::co_spawn(
          rt_.new_strand(),
          [&, i]() -> rt::Task<void> {
            auto lease = co_await pool.acquire();
            EXPECT_TRUE(lease);
            // The lease is still held while the number is noted. With a single connection the next
            // taker cannot be served before that, so the recorded order is the serving order.
            record(i);
          },
          asio::use_future));
    }
    // The next taker starts only when this one is seen in line; otherwise the scheduler would
    // decide the order of arrival.
    wait_until([&] { return pool.waiting() == static_cast<std::size_t>(i + 1); });
  }
  { auto release = std::move(*held); }
  // Waiting for all the takers makes `order` complete before it is read, and keeps the locals they
  // use by reference alive until then.
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, ManyConcurrentUsersShareTheCeiling) {
  PoolHandle pool(options(4, 5s));
  ASSERT_TRUE(pool.run_sync([](Connection& c) { return c.exec("CREATE TABLE t(x)"); }));
  std::vector<std::future<Result<void>>> done;
  for (int i = 0; i < 32; ++i) {
    // `i` is captured by value because the callback runs after the loop has moved on. With 32
    // inserts and 4 connections, the rest must wait for a lease.
    done.push_back(asio::co_spawn(rt_.new_strand(), pool.run([i](Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(Statement s, c.prepare("INSERT INTO t VALUES (?1)"));
      TRY(s.bind(1, std::int64_t{i}));
      return s.run();
    }),
                                  asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  auto count = pool.run_sync([](Connection& c) { return c.query_int64("SELECT count(*) FROM t"); });
  ASSERT_TRUE(count);
  // The first star opens the Result, the second the optional value inside it.
  EXPECT_EQ(**count, 32);
  EXPECT_LE(pool.size(), 4u);
}

TEST_F(PoolTest, IdleAndOldConnectionsAreRetired) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  PoolOptions opts = options(4, 1s);
  // The clock reads a shared counter, so the test can move time forward after the pool has taken
  // the function, and the counter lives as long as either of them.
  opts.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*now)); };
  PoolHandle pool(opts);

  // A temporary table lives as long as its connection: it tells whether the
  // next take got the same connection back.
  auto mark = [](Connection& c) { return c.exec("CREATE TEMP TABLE mark(x)"); };
  auto has_mark = [](Connection& c) {
    return c.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'");
  };
  ASSERT_TRUE(pool.run_sync(mark));
  *now = 599;
  // This take also restarts the idle time: the connection goes back at 599, so its limit falls at
  // 1199 and not at 600.
  EXPECT_EQ(**pool.run_sync(has_mark), 1) << "reused before the idle limit";
  *now = 599 + 600;
  EXPECT_EQ(**pool.run_sync(has_mark), 0) << "idle for 600 s: closed";
  EXPECT_EQ(pool.size(), 1u);

  ASSERT_TRUE(pool.run_sync(mark));
  // The marked connection was opened at 1199. Takes at 1499, 1799, 2099, 2399 and 2699 keep each
  // idle spell at 300 s, so at 2999 only its age of 1800 s can retire it.
  for (std::int64_t t = *now + 300; t < 599 + 600 + 1800; t += 300) {
    *now = t;
    EXPECT_EQ(**pool.run_sync(has_mark), 1) << "in use, young enough at " << t;
  }
  *now = 599 + 600 + 1800;
  EXPECT_EQ(**pool.run_sync(has_mark), 0) << "retired after 1800 s";
}

TEST_F(PoolTest, AnIdleSweepShrinksAPoolNobodyTakesFrom) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  PoolOptions opts = options(4, 1s);
  opts.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*now)); };
  PoolHandle pool(opts);
  {
    // A burst: three connections open at once, then all come back.
    auto a = pool.acquire_blocking();
    auto b = pool.acquire_blocking();
    auto c = pool.acquire_blocking();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(a->connection() && b->connection() && c->connection());
  }
  EXPECT_EQ(pool.size(), 3u);
  *now = 599;
  // At 599 s nothing has reached the limit; at exactly 600 s all three have. The return value is
  // the number of connections closed.
  EXPECT_EQ(pool.retire_idle(), 0u);
  *now = 600;
  EXPECT_EQ(pool.retire_idle(), 3u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.idle(), 0u);
  // A pool swept down to zero is still open, and the next take gets a new connection.
  EXPECT_TRUE(pool.run_sync([](Connection& c) { return c.query_int64("SELECT 1"); }));
}

TEST_F(PoolTest, CloseWaitsForEveryConnectionAndFailsWaiters) {
  PoolHandle pool(options(1, 5s));
  auto held = pool.acquire_blocking();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->connection());

  auto waiter = asio::co_spawn(rt_.new_strand(), pool.acquire(), asio::use_future);
  // Closing before the taker is in line would test a take from a closed pool, not the failure of
  // one already waiting.
  wait_until([&] { return pool.waiting() == 1; });

  std::atomic<bool> closed{false};
  // close_blocking() does not return while the lease is held, so it needs its own thread; on this
  // one it would wait for a lease that only this thread can release.
  auto closer = std::async(std::launch::async, [&] {
    pool.close_blocking();
    closed = true;
  });
  auto refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPoolClosedText);
  // Gives a close that wrongly returns early time to set the flag before it is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "close returned while a connection was still held";

  { auto release = std::move(*held); }
  closer.get();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.acquire_blocking());
}

}  // namespace
}  // namespace qb::db
