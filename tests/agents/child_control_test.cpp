/*
 * Starts real shell children and checks that an agent's whole process tree is ended, including
 * processes that left its group. Each child can carry a session id in its environment, which
 * descendants inherit and which the teardown uses to find those that its process group no longer
 * covers. The tests wait for one output line before acting, so that the processes they want to see
 * ended are already running. The teardown and the child's own wait are separate steps, and the
 * wait comes last to collect the exit status.
 */
#include "agents/child_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "agents/child_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
using process::Child;
using process::Command;
using Clock = std::chrono::steady_clock;

// The process id separates parallel test runs and the counter separates tests within one run, so a
// search by marker never meets another test's processes.
std::string fresh_session_id() {
  static int n = 0;
  return "reap-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The marker travels as an environment variable, so everything the script starts inherits it
// unless it clears its environment.
Command marked(std::string script, const std::string& session_id) {
  Command command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  for (auto& [name, value] : acp_child_env(session_id)) command.env.emplace_back(name, value);
  return command;
}

// Reads the child's first output line: by then it has started what it starts.
rt::Task<std::optional<std::string>> first_line(Child& child) {
  // The reader takes over the child's output and is gone when this returns, so it serves once per
  // child and the scripts print a single line.
  process::LineReader out(child.take_stdout());
  co_return co_await out.next();
}

// Signal 0 only asks whether the pid exists, which also holds for a process that has exited but is
// not yet reaped. The second check rules that case out.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && !child_has_exited(pid);
}

class ChildControl : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

// The script leaves one sleeper in the background, so the group holds at least the shell and that
// sleeper. Ending only the direct child would leave the count above 0.
TEST_F(ChildControl, TeardownEndsTheWholeGroupWithinASecond) {
  const auto session = fresh_session_id();
  auto result = rt::test::run_within(
      rt_,
      [&]() -> rt::Task<std::pair<TeardownOutcome, Clock::duration>> {
        auto child = Child::spawn(marked("sleep 100 & echo up; sleep 100", session));
        // The checks inside these coroutines use EXPECT, since ASSERT expands to a plain return,
        // which a coroutine may not contain.
        EXPECT_TRUE(child.has_value());
        EXPECT_EQ(co_await first_line(*child), "up");
        const pid_t pgid = child->job().pgid();
        EXPECT_GE(process::count_group_processes(pgid), 2);
        const auto start = Clock::now();
        auto outcome = co_await teardown_agent_child(*child, session);
        const auto took = Clock::now() - start;
        // Counted before the wait, so the empty group is the work of the teardown alone.
        EXPECT_EQ(process::count_group_processes(pgid), 0);
        co_await child->wait();
        co_return std::pair{outcome, took};
      }(),
      20s);
  EXPECT_TRUE(result.first.gone());
  EXPECT_LT(result.second, 1s);
}

// A caller may let go of its child before it awaits the teardown: the child
// is read when the teardown is made.
TEST_F(ChildControl, TeardownAwaitedAfterTheChildIsDroppedEndsTheGroup) {
  const auto session = fresh_session_id();
  auto result = rt::test::run_within(
      rt_,
      [&]() -> rt::Task<std::pair<TeardownOutcome, pid_t>> {
        auto spawned = Child::spawn(marked("sleep 100 & echo up; sleep 100", session));
        EXPECT_TRUE(spawned.has_value());
        auto child = std::make_unique<Child>(std::move(*spawned));
        EXPECT_EQ(co_await first_line(*child), "up");
        // The group id is kept aside because the child can no longer be asked for it after the
        // reset.
        const pid_t pgid = child->job().pgid();
        // The call has to take what it needs from the child right here. If it first read the
        // reference when awaited, it would touch an object that the next line destroys.
        auto teardown = teardown_agent_child(*child, session);
        child.reset();
        auto outcome = co_await std::move(teardown);
        co_return std::pair{outcome, pgid};
      }(),
      20s);
  EXPECT_TRUE(result.first.gone());
  EXPECT_EQ(process::count_group_processes(result.second), 0);
  EXPECT_TRUE(processes_with_session_marker(session).empty());
}

TEST_F(ChildControl, AProcessThatLeftTheGroupIsFoundByItsSessionMarker) {
  const auto session = fresh_session_id();
  qb::test::TempDir dir;
  // The sleeper writes its pid here and then uses exec, which keeps that pid. The outer script
  // prints "up" only once the file has content, so the escape is complete before the teardown
  // starts.
  const auto pid_file = dir / "escapee.pid";
  auto outcome = rt::test::run_within(
      rt_,
      [&]() -> rt::Task<TeardownOutcome> {
        // setsid puts the sleeper in a session and group of its own.
        auto child =
            Child::spawn(marked("setsid sh -c 'echo $$ > " + pid_file.string() +
                                    "; exec sleep 100' & "
                                    "while [ ! -s " +
                                    pid_file.string() + " ]; do :; done; echo up; sleep 100",
                                session));
        EXPECT_TRUE(child.has_value());
        EXPECT_EQ(co_await first_line(*child), "up");
        auto outcome = co_await teardown_agent_child(*child, session);
        co_await child->wait();
        co_return outcome;
      }(),
      20s);
  pid_t escapee = 0;
  std::ifstream(pid_file) >> escapee;
  // Stops the test if no pid was read: kill with pid 0 addresses the caller's own process group,
  // so the check below would look at the wrong processes.
  ASSERT_GT(escapee, 0);
  EXPECT_TRUE(outcome.gone());
  EXPECT_FALSE(alive(escapee));
  EXPECT_TRUE(processes_with_session_marker(session).empty());
}

// The reap must report an exited child as gone without collecting its status. If it did collect
// it, the wait afterwards could not return the code 0.
TEST_F(ChildControl, AChildThatHasExitedIsGoneAtOnceAndLeftUnreaped) {
  auto outcome = rt::test::run_within(
      rt_,
      [&]() -> rt::Task<std::pair<ReapOutcome, int>> {
        auto child = Child::spawn(Command{.program = "/bin/sh", .args = {"-c", "echo bye"}});
        EXPECT_TRUE(child.has_value());
        EXPECT_EQ(co_await first_line(*child), "bye");
        while (!child_has_exited(child->pid())) co_await rt::test::sleep_for(5ms);
        auto reaped = co_await reap_process_tree(*child, fresh_session_id());
        // The exit status is still there for the child's own wait.
        auto status = co_await child->wait();
        co_return std::pair{reaped, status.code.value_or(-1)};
      }(),
      10s);
  EXPECT_EQ(outcome.first, ReapOutcome::Gone);
  EXPECT_EQ(outcome.second, 0);
}

TEST(ReapHoldKept, TheWarningNamesTheSessionThePidAndTheCount) {
  EXPECT_EQ(reap_hold_kept_message("s-1", 42, 3),
            "reap: the process group still runs, the hold is kept (session_id=s-1, pid=42, "
            "process_count=3)");
  // An unknown count is written as a word, so it cannot be mistaken for a count of 0.
  EXPECT_EQ(reap_hold_kept_message("s-1", 42, std::nullopt),
            "reap: the process group still runs, the hold is kept (session_id=s-1, pid=42, "
            "process_count=unknown)");
  qb::test::LogCapture logs;
  log_reap_hold_kept("s-2", 7, std::nullopt);
  EXPECT_NE(logs.text().find("session_id=s-2, pid=7, process_count=unknown"), std::string::npos);
}

TEST_F(ChildControl, ARunningChildBelongsToItsGroup) {
  rt::test::run_within(
      rt_,
      [&]() -> rt::Task<void> {
        auto child = Child::spawn(Command{.program = "/bin/sh", .args = {"-c", "exec sleep 100"}});
        EXPECT_TRUE(child.has_value());
        auto job = assign_child_to_job(*child);
        EXPECT_TRUE(job.has_value());
        if (job) {
          EXPECT_EQ(job->pgid(), child->pid());
        }
        // Without the kill, the wait would last as long as the 100 s sleep and exceed the 10 s
        // limit of the run.
        child->job().kill_now();
        co_await child->wait();
      }(),
      10s);
}

}  // namespace
}  // namespace qb::agents
