/*
 * Runs coroutines and plain threads against one lock, a table of locks by key and a counting
 * semaphore, and checks who gets in, in what order, and that nothing stays locked afterwards.
 * Groups of tasks are spawned with a future apiece, while single tasks go through run_within,
 * which gives back their result. The test thread waits on the futures with a limit, so a lost
 * hand-over fails the test instead of hanging it. Tasks capture the test's locals by reference and
 * must therefore be over before the test returns.
 */
#include "util/rt/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/rt/keyed_locks.h"
#include "util/rt/runtime.h"
#include "util/rt/semaphore.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using test::after;
using test::run_within;
using test::sleep_for;

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  // Taking the lock before any task starts forces the eight tasks to queue rather than find it
  // free.
  ASSERT_TRUE(holder);

  // One strand queues the waiters in a known order.
  auto strand = rt.new_strand();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(
        strand,
        [&, i]() -> Task<void> {
          auto guard = co_await mutex.lock();
          // No await follows while this std::mutex is held, so it is unlocked on the thread that
          // locked it.
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
  }
  // Gives the tasks time to park. The closure is a temporary that lives to the end of this
  // statement, which covers the whole run of the coroutine that reads its captures.
  run_within(rt, [&]() -> Task<void> { co_await sleep_for(20ms); }());
  // Starts a chain: task 0 gets the lock, and the end of its guard lets task 1 in, and so on to 7.
  holder->unlock();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(mutex.is_locked());
}

class AsyncMutexThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(AsyncMutexThreads, NoTwoHoldersOverlapAcrossAwaits) {
  Runtime rt(GetParam());
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // guarded by the mutex only
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i) {
    done.push_back(asio::co_spawn(
        rt.new_strand(),
        [&]() -> Task<void> {
          auto guard = co_await mutex.lock();
          // fetch_add returns the count before the addition, so anything but 0 means another
          // holder is still inside.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          // The read and the write are split around two suspensions on purpose. If two holders
          // overlapped, both could read 5 and both write 6, and the total would end below 200.
          int seen = counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_await sleep_for(50us);
          counter = seen + 1;
          inside.fetch_sub(1);
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 200);
}

// With one thread, tasks can interleave only where they suspend; with eight they can also run
// truly in parallel.
INSTANTIATE_TEST_SUITE_P(IoThreads, AsyncMutexThreads, ::testing::Values(1u, 8u));

// Both parameters are taken by value because this coroutine runs detached and can outlive the one
// that spawned it.
Task<void> release_on_blocking_thread(AsyncMutex::Guard guard,
                                      std::shared_ptr<std::promise<std::thread::id>> released_on) {
  auto job = [g = std::move(guard), released_on]() mutable {
    std::this_thread::sleep_for(30ms);
    // Unlocking comes before the promise is set, so whoever sees the future ready knows that the
    // lock was let go.
    g.unlock();
    released_on->set_value(std::this_thread::get_id());
  };
  auto done = co_await run_blocking(std::move(job));
  if (!done) throw std::runtime_error("run_blocking failed");
}

Task<void> lock_and_hand_to_blocking_thread(
    AsyncMutex& mutex, std::shared_ptr<std::promise<std::thread::id>> released_on) {
  auto guard = co_await mutex.lock();
  spawn_detached("release guard", release_on_blocking_thread(std::move(guard), released_on));
  // The local guard is moved from, yet the mutex stays locked: ownership now travels with the job,
  // which sleeps 30 ms before unlocking.
  EXPECT_FALSE(mutex.try_lock());
  auto again = co_await mutex.lock();  // granted once the blocking thread lets go
  EXPECT_TRUE(again.owns_lock());
}

TEST(AsyncMutex, GuardMovedToABlockingThreadIsReleasedThere) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto released_on = std::make_shared<std::promise<std::thread::id>>();
  auto released = released_on->get_future();
  run_within(rt, lock_and_hand_to_blocking_thread(mutex, released_on));
  ASSERT_EQ(released.wait_for(1s), std::future_status::ready);
  EXPECT_NE(released.get(), std::this_thread::get_id());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaitersRacingShortLimitsLoseNoHandOver) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
  std::vector<std::future<void>> done;
  // A fixed seed gives the same limits on each run, from 0 to 4999 microseconds.
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) {
    auto limit = std::chrono::microseconds(random() % 5000);
    done.push_back(asio::co_spawn(
        rt.new_strand(),
        [&, limit]() -> Task<void> {
          // An empty result means the limit passed first. If the lock was being handed to this
          // task at that moment, it has to go on to another waiter, or the mutex would stay locked
          // for good.
          auto guard = co_await with_timeout(mutex.lock(), limit);
          if (!guard) {
            timed_out.fetch_add(1);
            co_return;
          }
          acquired.fetch_add(1);
          co_await sleep_for(20us);
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // Each task adds to exactly one of the two counters, so the sum shows that all 1500 came to an
  // end.
  EXPECT_EQ(acquired + timed_out, 1500);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
  // Still usable from both worlds.
  EXPECT_TRUE(mutex.lock_blocking().owns_lock());
  EXPECT_TRUE(
      run_within(rt, [&]() -> Task<bool> { co_return (co_await mutex.lock()).owns_lock(); }()));
}

TEST(AsyncMutex, BlockingLockWaitsForTheAsyncHolder) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::atomic<bool> got{false};
  std::thread blocking([&] {
    auto guard = mutex.lock_blocking();
    got = true;
  });
  // Leaves the thread time to reach lock_blocking, so that the false flag below reflects waiting
  // and not a late start.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  holder->unlock();
  blocking.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(KeyedLocks, SameKeySameMutexOtherKeysIndependent) {
  KeyedLocks<std::string> locks;
  auto a = locks.get("alpha");
  EXPECT_EQ(a, locks.get("alpha"));
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.get("alpha")->try_lock());
  // The guard returned here is a temporary, so "beta" is held only for this statement, while
  // "alpha" stays held throughout.
  EXPECT_TRUE(locks.get("beta")->try_lock());
}

TEST(AsyncSemaphore, LimitsHoldersAndCloseWakesWaitersEmpty) {
  Runtime rt(2);
  AsyncSemaphore sessions(2);
  auto first = sessions.try_acquire();
  auto second = sessions.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(sessions.try_acquire());

  // A released permit goes to the waiter.
  auto waited = run_within(rt, [&]() -> Task<bool> {
    spawn_detached("release", after(10ms, [&] { first->release(); }));
    auto permit = co_await sessions.acquire();
    co_return permit.has_value();
  }());
  EXPECT_TRUE(waited);
  // The waiter's permit was local to its coroutine and came back when that ended. Of two permits,
  // only the one in second is still out.
  EXPECT_EQ(sessions.available(), 1u);

  // Takes the last free permit again, so the acquire below has to wait and can be ended only by
  // the close.
  auto blocked = sessions.try_acquire();
  ASSERT_TRUE(blocked);
  auto closed = run_within(rt, [&]() -> Task<bool> {
    spawn_detached("close", after(10ms, [&] { sessions.close(); }));
    auto permit = co_await sessions.acquire();
    co_return !permit.has_value();
  }());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(sessions.try_acquire());
}

}  // namespace
}  // namespace qb::rt
