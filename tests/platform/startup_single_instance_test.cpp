/*
 * Checks the lock that lets one instance run per run folder. An attempt has three outcomes: the
 * lock, an empty optional when someone else holds it, or an error when the folder cannot be used.
 * The lock lasts as long as the returned object.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/single_instance.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

// The lock taken here is released again on return, so the check leaves nothing held. An error also
// counts as not free.
bool free_now(const fs::path& run) {
  auto again = try_acquire_instance_lock_in(run);
  return again && again->has_value();
}

TEST(SingleInstance, OnlyOneHolderUntilItLetsGo) {
  test::TempDir root;
  const fs::path run = root / "Quillbark" / "run";
  {
    auto first = try_acquire_instance_lock_in(run);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    auto second = try_acquire_instance_lock_in(run);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  EXPECT_TRUE(free_now(run));
  // The run folder and lock file must be private to the owner, 0700 and 0600.
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(run / kInstanceLockFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SingleInstance, ChildProcessesDoNotKeepTheLock) {
  test::TempDir root;
  const fs::path run = root / "run";
  auto lock = try_acquire_instance_lock_in(run);
  ASSERT_TRUE(lock && lock->has_value());

  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "20";
  char* argv[] = {sleep_path, seconds, nullptr};
  // Spawned while the lock is held: if the child inherited the lock's descriptor, the lock would
  // outlast the reset below.
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  lock->reset();
  EXPECT_TRUE(free_now(run));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(SingleInstance, AnUnusableRunFolderIsAnError) {
  test::TempDir root;
  const fs::path blocker = root / "file";
  { std::ofstream(blocker) << "x"; }
  // The parent is a regular file, so the run folder cannot be created.
  auto lock = try_acquire_instance_lock_in(blocker / "run");
  EXPECT_FALSE(lock);
}

}  // namespace
}  // namespace qb::platform
