/*
 * Checks how process memory is summed up, first on made-up process lists and then on the running
 * machine. summarise_memory() walks from the program's own pid down through parent links, adds up
 * whole MiB per process and groups the processes by lower-cased name. Web view figures cover the
 * WebKit processes inside that tree, and the app figures cover the whole tree, the program
 * included.
 */
#include "platform/process_memory.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "util/json/codec.h"

namespace qb::platform {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(WebviewMemory, CountsOnlyTheApplicationTreeAndTruncatesEachProcess) {
  const pid_t own = 100;
  const std::vector<ProcessMemory> processes = {
      {own, 1, "quillbark", 50 * kMiB},
      {101, own, "WebKitWebProcess", 19 * kMiB / 10},  // 1.9 MiB counts 1
      {102, own, "WebKitNetworkProcess", 30 * kMiB},
      {103, 101, "helper", kMiB / 2},            // a grandchild of 0.5 MiB counts 0
      {200, 1, "WebKitWebProcess", 500 * kMiB},  // another program's web view
  };
  const SystemMemory system{8000 * kMiB, 3000 * kMiB, 2048 * kMiB, 1024 * kMiB};
  const WebviewMemory m = summarise_memory(processes, system, own);
  // The web view sum is 1 + 30 = 31 and leaves out the 500 MiB process, whose parent is not in the
  // tree. The app sum is 50 + 1 + 30 + 0 = 81; truncating after adding would give 82, from 82.4.
  EXPECT_EQ(m.total_mb, 31u);
  EXPECT_EQ(m.max_process_mb, 30u);
  EXPECT_EQ(m.process_count, 2u);
  EXPECT_EQ(m.app_total_mb, 81u);
  EXPECT_EQ(m.app_max_process_mb, 50u);
  EXPECT_EQ(m.app_process_count, 4u);
  // Used memory is the total less the available part: 8000 - 3000.
  EXPECT_EQ(m.system_used_mb, 5000u);
  EXPECT_EQ(m.swap_used_mb, 1024u);
  EXPECT_EQ(json::to_string(m),
            R"({"total_mb":31,"max_process_mb":30,"process_count":2,"app_total_mb":81,)"
            R"("app_max_process_mb":50,"app_process_count":4,"app_top":[)"
            R"({"name":"quillbark","mb":50,"count":1},)"
            R"({"name":"webkitnetworkprocess","mb":30,"count":1},)"
            R"({"name":"webkitwebprocess","mb":1,"count":1},{"name":"helper","mb":0,"count":1}],)"
            R"("system_used_mb":5000,"system_total_mb":8000,"system_available_mb":3000,)"
            R"("swap_used_mb":1024,"swap_total_mb":2048})");
}

TEST(WebviewMemory, KeepsSixGroupsLargestFirstTiesByNameAndStopsAfterSixtyFourSteps) {
  const pid_t own = 1000;
  std::vector<ProcessMemory> processes = {{own, 1, "quillbark", 0}};
  const char* names[] = {"g", "f", "e", "d", "c", "b", "a"};
  pid_t next = 1001;
  // The names go in from g to a with equal sizes, so a result left in input order would fail the
  // checks below.
  for (const char* name : names) processes.push_back({next++, own, name, 2 * kMiB});
  // A chain of 65 processes below the program: the deepest is 65 steps away.
  pid_t parent = own;
  for (int depth = 1; depth <= 65; ++depth) {
    processes.push_back({next, parent, depth == 65 ? "deep" : "chain", 0});
    parent = next++;
  }
  const WebviewMemory m = summarise_memory(processes, {}, own);
  ASSERT_EQ(m.app_top.size(), 6u);
  // Seven groups tie at 2 MiB; sorting by name keeps a to f and drops g, and the groups of 0 MiB
  // come after them.
  EXPECT_EQ(m.app_top[0].name, "a");
  EXPECT_EQ(m.app_top[5].name, "f");
  EXPECT_EQ(m.app_process_count, 1u + 7u + 64u) << "the 65th step is not followed";
  EXPECT_EQ(m.process_count, 0u);
  EXPECT_EQ(m.total_mb, 0u);
}

TEST(WebviewMemory, ASnapshotOfThisMachineFindsThisProcessAndItsChild) {
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  // The child has to be alive while this runs, so it is killed and reaped only afterwards.
  const WebviewMemory m = measure_webview_memory();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_GE(m.app_process_count, 2u);
  EXPECT_GT(m.system_total_mb, 0u);
  EXPECT_LE(m.system_used_mb, m.system_total_mb);
  bool saw_sleep = false;
  for (const auto& g : m.app_top) saw_sleep |= g.name == "sleep";
  // sleep uses very little memory, so six larger groups may push it out of the list; a shorter
  // list must contain it.
  EXPECT_TRUE(saw_sleep || m.app_top.size() == 6u);
}

}  // namespace
}  // namespace qb::platform
