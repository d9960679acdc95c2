/*
 * Checks the locks that keep work on one project in sequence. Locks are found by project id, and a
 * caller can either try and get nothing when the lock is busy, or wait for it.
 */
#include "workspace/review/project_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qb::workspace {
namespace {

TEST(WorkspaceProjectLock, OneLockPerIdComparedByteForByte) {
  auto a = workspace_project_lock("lock-test-p1");
  EXPECT_EQ(a, workspace_project_lock("lock-test-p1"));
  // Ids are not normalized: letter case or a trailing space gives another lock.
  EXPECT_NE(a, workspace_project_lock("Lock-test-p1"));
  EXPECT_NE(a, workspace_project_lock("lock-test-p1 "));
}

TEST(WorkspaceProjectLock, ATryOnABusyLockGetsNothingAndAReleaseFreesIt) {
  auto held = try_lock_workspace_project("lock-test-p2");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first, "lock-test-p2");
  EXPECT_FALSE(try_lock_workspace_project("lock-test-p2"));
  EXPECT_TRUE(try_lock_workspace_project("lock-test-p3"));
  // The owned guard travels to another thread and is released there.
  std::thread([hold = std::move(*held)]() mutable { hold.second.unlock(); }).join();
  EXPECT_TRUE(try_lock_workspace_project("lock-test-p2"));
}

TEST(WorkspaceProjectLock, BlockingTakersRunOneAfterTheOther) {
  // A plain int with no protection of its own. If two holders overlapped, increments could be lost
  // and the total would miss 8 × 1000 = 8000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        auto hold = lock_workspace_project_blocking("lock-test-p4");
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace qb::workspace
