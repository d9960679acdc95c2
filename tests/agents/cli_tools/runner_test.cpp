#include "agents/cli_tools/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/process_group.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace qb::cli_tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

process::Command shell(std::string script) {
  return process::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// Ended, even when not reaped yet: whoever adopted the orphan reaps it in its own time.
bool ended(pid_t pid) {
  auto stat = process::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const char state = stat ? test::proc_state(*stat) : 0;
  return state == 0 || state == 'Z' || state == 'X';
}

class BoundedRun : public ::testing::Test {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }
  rt::Runtime rt_{2};
};

TEST_F(BoundedRun, KeepsTheCapOfEachStreamWhileTheChildWritesOn) {
  // 1 MiB on stdout, far past any pipe buffer: the child finishes only if the
  // reader goes on reading past the cap.
  auto out = run_cli_bounded(shell("head -c 1048576 /dev/zero | tr '\\0' a; echo err >&2; exit 7"),
                             60, 262144);
  EXPECT_EQ(out.stdout_text, std::string(262144, 'a'));
  EXPECT_EQ(out.stderr_text, "err\n");
  EXPECT_TRUE(out.has_code);
  EXPECT_EQ(out.code, 7);
  EXPECT_FALSE(out.timed_out);
}

TEST_F(BoundedRun, TheTimeLimitEndsTheRunAndKeepsTheOutputSoFar) {
  const auto started = Clock::now();
  auto out = run_cli_bounded(shell("echo early; sleep 30"), 1, 65536);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.has_code);
  EXPECT_EQ(out.stdout_text, "early\n");
}

TEST_F(BoundedRun, BackgroundProcessesDieWithTheRunWithoutHoldingItUp) {
  // The grandchild keeps the output pipe open: only ending the group lets the
  // run finish at once.
  const auto started = Clock::now();
  auto out = run_cli_bounded(shell("sleep 30 & echo $!"), 60, 65536);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(out.has_code);
  EXPECT_EQ(out.code, 0);
  const pid_t grandchild = std::stoi(out.stdout_text);
  EXPECT_TRUE(test::eventually([&] { return ended(grandchild); }));
}

TEST_F(BoundedRun, AProcessThatLeftTheGroupHoldsTheRunForThreeSecondsAtMost) {
  const auto started = Clock::now();
  // The shell waits until the sleeper has its own session, so that ending
  // the group on exit cannot catch it before it left.
  auto out = run_cli_bounded(shell("setsid sleep 30 & p=$!\n"
                                   "while [ \"$(cut -d' ' -f5 /proc/$p/stat)\" = $$ ]; do :; done\n"
                                   "echo $p"),
                             60, 65536);
  const auto took = Clock::now() - started;
  const pid_t escaped = std::stoi(out.stdout_text);
  ::kill(escaped, SIGKILL);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(out.has_code);
}

TEST_F(BoundedRun, StartFailuresAndOddOutputComeBackAsText) {
  auto missing = run_cli_bounded(process::Command{.program = "/nonexistent/qb-agent"}, 5, 1024);
  EXPECT_EQ(missing,
            (CliRunOutput{
                .stderr_text = "cannot start the CLI: No such file or directory (os error 2)",
            }));

  // Input is /dev/null, so a program that reads it ends at once.
  auto input = run_cli_bounded(process::Command{.program = "/bin/cat"}, 5, 1024);
  EXPECT_TRUE(input.has_code);
  EXPECT_EQ(input.stdout_text, "");

  auto bytes = run_cli_bounded(shell("printf 'ok\\377\\n'"), 5, 1024);
  EXPECT_EQ(bytes.stdout_text, "ok\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace qb::cli_tools
