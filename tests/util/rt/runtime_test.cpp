#include "util/rt/runtime.h"

#include "util/rt/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;

Task<std::optional<Result<int>>> abandon_slow_job(std::shared_ptr<std::promise<void>> finished) {
  auto job = [finished] {
    std::this_thread::sleep_for(400ms);
    finished->set_value();
    return 1;
  };
  co_return co_await with_timeout(run_blocking(std::move(job)), 50ms);
}

TEST(Runtime, RunBlockingReturnsValuesAndTurnsExceptionsIntoErrors) {
  Runtime rt(2);
  auto value = block_on(
      []() -> Task<Result<int>> { co_return co_await run_blocking([] { return 41 + 1; }); }());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = block_on([]() -> Task<Result<int>> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(thrown.error().context(), "disk on fire");

  auto flat = block_on([]() -> Task<Result<int>> {
    co_return co_await run_blocking(
        []() -> Result<int> { return fail(ErrorKind::NotFound, "No such thing."); });
  }());
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind(), ErrorKind::NotFound);

  auto done = block_on([]() -> Task<Result<void>> { co_return co_await run_blocking([] {}); }());
  EXPECT_TRUE(done);
}

// Ends a moment after its job is done, as a lock handed back does.
struct SlowRelease {
  std::shared_ptr<std::atomic<bool>> released;
  explicit SlowRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
  SlowRelease(SlowRelease&&) = default;
  ~SlowRelease() {
    if (!released) return;
    std::this_thread::sleep_for(50ms);
    released->store(true);
  }
};

// What a job captured is released before its waiter goes on, so a waiter
// that takes the same lock again finds it free.
TEST(Runtime, AJobsCapturesAreReleasedBeforeItsWaiterResumes) {
  Runtime rt(2);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto seen = block_on([](std::shared_ptr<std::atomic<bool>> flag) -> Task<bool> {
    auto job = [hold = SlowRelease(flag)] { return 1; };
    auto ran = co_await run_blocking(std::move(job));
    co_return ran && flag->load();
  }(released));
  EXPECT_TRUE(seen);
}

TEST(Runtime, CancellingTheWaiterAbandonsTheWaitWhileTheJobRunsToItsEnd) {
  Runtime rt(1);
  auto finished = std::make_shared<std::promise<void>>();
  auto job_done = finished->get_future();
  auto started = std::chrono::steady_clock::now();
  auto result = block_on(abandon_slow_job(finished));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(job_done.wait_for(5s), std::future_status::ready);
}

Task<void> fail_after_an_await() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(Runtime, AFailingDetachedTaskIsContained) {
  Runtime rt(2);
  for (int i = 0; i < 10; ++i) spawn_detached("doomed", fail_after_an_await());
  auto answer = block_on([]() -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(answer, 42);
}

Task<void> hold_then_wait(std::shared_ptr<int> token, AsyncMutex& mutex) {
  auto guard = co_await mutex.lock();
  (void)token;
}

TEST(Runtime, TasksParkedAtShutdownAreDestroyedWithTheRuntime) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  {
    Runtime rt(2);
    spawn_detached("parked", hold_then_wait(std::move(token), mutex));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  held->unlock();
  EXPECT_FALSE(mutex.is_locked());
}

Task<void> hold_for_an_hour(std::shared_ptr<AsyncMutex> mutex) {
  auto guard = co_await mutex->lock();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, ShutdownReleasesABlockingJobWaitingForALockThatAParkedTaskHolds) {
  auto rt = std::make_unique<Runtime>(2);
  auto mutex = std::make_shared<AsyncMutex>();
  spawn_detached("holder", hold_for_an_hour(mutex));
  for (int i = 0; i < 500 && !mutex->is_locked(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(mutex->is_locked());
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  rt->blocking().submit([mutex, waiting] {
    waiting->store(true);
    auto guard = mutex->lock_blocking();
  });
  for (int i = 0; i < 500 && !waiting->load(); ++i) std::this_thread::sleep_for(1ms);

  // Only destroying the holder's frame frees the lock the job waits for.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread closer([rt = std::move(rt), stopped]() mutable {
    rt.reset();
    stopped->set_value();
  });
  bool finished = done.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the runtime did not stop";
  if (finished)
    closer.join();
  else
    closer.detach();
}

TEST(Runtime, BlockingPoolGrowsOnDemand) {
  // The idle time is long enough that no thread leaves between the jobs' end
  // and the count below, however slow the build.
  Runtime rt(Runtime::Options{
      .io_threads = 1, .blocking_max = 16, .blocking_idle = qb::test::scaled(std::chrono::milliseconds(300))});
  // Eight jobs that each wait for all the others only finish if each got a thread.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<std::future<Result<void>>> done;
  for (int i = 0; i < 8; ++i) {
    auto job = [meeting] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->all_here.notify_all();
      if (!meeting->all_here.wait_for(lock, 5s, [&] { return meeting->arrived == 8; }))
        throw std::runtime_error("pool did not grow");
    };
    done.push_back(asio::co_spawn(rt.new_strand(), run_blocking(std::move(job)), asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_GE(rt.blocking().thread_count(), 1u);
  // Idle threads leave once their idle time has passed.
  EXPECT_TRUE(qb::test::eventually([&] { return rt.blocking().thread_count() == 0; }));
}

// A worker's own exit (its thread-local state's destructors, a library's
// among them) is over once the pool has shut down, whether the worker left
// idle earlier or at the shutdown: none of it runs on into the program's exit.
TEST(Runtime, ABlockingPoolsThreadsHaveFullyEndedWhenItShutsDown) {
  struct SlowThreadExit {
    std::shared_ptr<std::atomic<int>> ended;
    ~SlowThreadExit() {
      // Widens the window between a worker's leaving and its thread's end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ended) ended->fetch_add(1);
    }
  };
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto note_exit = [ended] {
    thread_local SlowThreadExit at_exit;
    at_exit.ended = ended;
  };
  BlockingPool pool(4, std::chrono::milliseconds(20));
  pool.submit(note_exit);
  // That worker leaves idle; the next one is a thread of its own.
  ASSERT_TRUE(qb::test::eventually([&] { return pool.thread_count() == 0; }));
  pool.submit(note_exit);
  pool.shutdown();
  EXPECT_EQ(ended->load(), 2);
}

}  // namespace
}  // namespace qb::rt
