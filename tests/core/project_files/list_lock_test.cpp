/*
 * Exercises the per-project locks that project_list_lock hands out by id. Equal ids give the same
 * lock, which is what lets unrelated callers exclude each other, and a holder is probed through
 * the immediate, awaiting and blocking ways of taking it.
 */
#include "core/project_files/list_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "util/rt/runtime.h"

namespace qb::project_files {
namespace {

using namespace std::chrono_literals;

TEST(ProjectListLock, OneLockPerExactProjectId) {
  EXPECT_EQ(project_list_lock("p-1"), project_list_lock("p-1"));
  EXPECT_NE(project_list_lock("p-1"), project_list_lock("p-2"));
  EXPECT_NE(project_list_lock("Proj"), project_list_lock("proj"));
}

TEST(ProjectListLock, TryingWhileHeldGivesUpAtOnce) {
  auto held = project_list_lock("try-project")->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(project_list_lock("try-project")->try_lock());
  EXPECT_TRUE(project_list_lock("other-project")->try_lock());
  held->unlock();
  EXPECT_TRUE(project_list_lock("try-project")->try_lock());
}

TEST(ProjectListLock, AwaitingAndBlockingWritersWaitForTheHolder) {
  rt::Runtime runtime(2);
  auto held = project_list_lock("shared-project")->try_lock();
  ASSERT_TRUE(held);

  // Atomic because the two writers run on separate strands and may count at the same time.
  std::atomic<int> finished = 0;
  auto awaited = rt::asio::co_spawn(
      runtime.new_strand(),
      [&]() -> rt::Task<void> {
        auto guard = co_await project_list_lock("shared-project")->lock();
        ++finished;
      },
      rt::asio::use_future);
  auto blocked = rt::asio::co_spawn(
      runtime.new_strand(),
      [&]() -> rt::Task<void> {
        // The blocking wait goes through run_blocking so that the coroutine awaits it instead of
        // stalling its own strand.
        auto done = co_await rt::run_blocking([&finished] {
          auto guard = project_list_lock("shared-project")->lock_blocking();
          ++finished;
        });
        EXPECT_TRUE(done.has_value());
      },
      rt::asio::use_future);

  // Both futures must still be pending while the lock is held; the first wait gives the writers 50
  // ms to overtake it wrongly.
  EXPECT_EQ(awaited.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(blocked.wait_for(1ms), std::future_status::timeout);
  EXPECT_EQ(finished.load(), 0);

  held->unlock();
  ASSERT_EQ(awaited.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  awaited.get();
  blocked.get();
  EXPECT_EQ(finished.load(), 2);
  // Neither writer calls unlock, so this shows that a guard releases the lock when it goes out of
  // scope.
  EXPECT_FALSE(project_list_lock("shared-project")->is_locked());
}

}  // namespace
}  // namespace qb::project_files
