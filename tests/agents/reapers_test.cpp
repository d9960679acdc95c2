// The reapers of a session's processes on a counted clock: rounds, the hold
// warning, and the release once the group is gone, with real process groups.

#include "agents/reapers.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "util/process/job.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;

// Counts every wait and returns at once.
struct CountedWaits {
  // The durations asked for, in order; the tests count rounds by them.
  std::vector<std::chrono::milliseconds> waits;
  ReaperOptions options() {
    ReaperOptions o;
    // The closure keeps a pointer to this object, so it must outlive each loop that got these
    // options; the tests declare it outside the coroutine.
    o.wait = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      waits.push_back(d);
      co_return;
    };
    return o;
  }
};

// A child that leaves a grandchild running in its group and exits.
rt::Task<std::shared_ptr<process::Child>> group_left_behind(pid_t* pgid) {
  // The shell puts sleep in the background and exits after the echo, so the group lives on without
  // its leader.
  auto spawned = process::Child::spawn(
      process::Command{.program = "/bin/sh", .args = {"-c", "sleep 300 & echo up"}});
  // EXPECT, since ASSERT would leave by a plain return, which a coroutine can't have.
  EXPECT_TRUE(spawned.has_value());
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  process::LineReader out(child->take_stdout());
  // The shell echoes after it has started sleep, so once "up" is read the grandchild is in the
  // group and can be counted.
  EXPECT_EQ(co_await out.next(), "up");
  *pgid = child->job().pgid();
  co_return child;
}

TEST(Reapers, AGroupGoneAtTheFirstRoundIsReleasedWithoutAWarning) {
  rt::Runtime rt(2);
  qb::test::LogCapture log("warn");
  CountedWaits job_clock, tree_clock;
  rt::test::run_within(
      rt,
      [&]() -> rt::Task<void> {
        pid_t pgid = 0;
        auto child = co_await group_left_behind(&pgid);
        EXPECT_GE(process::count_group_processes(pgid), 1);
        // Watches the child without owning it, so expiry shows that the last reference was let go.
        std::weak_ptr<process::Child> held = child;
        // Pid and job are taken before the child is moved away, as the pointer is null after that.
        const pid_t pid = child->pid();
        process::JobHandle job = child->job();
        co_await reap_job_loop(std::move(child), job, "reap-j1", pid, job_clock.options());
        EXPECT_EQ(process::count_group_processes(pgid), 0);
        EXPECT_TRUE(held.expired());
        // A child that exited on its own before the first round.
        auto spawned = process::Child::spawn(process::Command{.program = "/bin/true"});
        EXPECT_TRUE(spawned.has_value());
        auto done = std::make_shared<process::Child>(std::move(*spawned));
        (void)co_await done->wait();
        const pid_t done_pid = done->pid();
        co_await reap_tree_loop(std::move(done), "reap-t1", done_pid, tree_clock.options());
      }(),
      20s);
  // The job reaper's one round and its closing wait; the tree's one round.
  EXPECT_EQ(job_clock.waits, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
  EXPECT_EQ(tree_clock.waits, std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(log.count("reap: the process group still runs"), 0u) << log.text();
}

TEST(Reapers, AGroupThatOutlivesRoundsIsWarnedOfEachRoundAndKeptHeld) {
  rt::Runtime rt(2);
  qb::test::LogCapture log("warn");
  CountedWaits job_clock, tree_clock;
  // Three rounds for each loop: two that find the group still there, and a last one that finds it
  // gone. The job's second answer leaves the count unknown.
  std::vector<JobReapOutcome> job_answers{{false, 2}, {false, std::nullopt}, {true, std::nullopt}};
  std::vector<ReapOutcome> tree_answers{ReapOutcome::StillRunning, ReapOutcome::StillRunning,
                                        ReapOutcome::Gone};
  rt::test::run_within(
      rt,
      [&]() -> rt::Task<void> {
        // These index the scripted answers, so a loop that went past the round that says gone
        // would read beyond the end.
        std::size_t job_round = 0, tree_round = 0;
        // Each loop holds its child through every round, released only after the last.
        const auto exited = []() -> rt::Task<std::shared_ptr<process::Child>> {
          auto spawned = process::Child::spawn(process::Command{.program = "/bin/true"});
          EXPECT_TRUE(spawned.has_value());
          auto child = std::make_shared<process::Child>(std::move(*spawned));
          (void)co_await child->wait();
          co_return child;
        };
        auto job_child = co_await exited();
        auto tree_child = co_await exited();
        std::weak_ptr<process::Child> job_held = job_child, tree_held = tree_child;
        std::size_t held_rounds = 0;
        ReapJob job_reap = [&]() -> rt::Task<JobReapOutcome> {
          // Counted at the moment the round runs: a loop that dropped its child early would miss
          // rounds here and fall short of six.
          if (!job_held.expired()) ++held_rounds;
          co_return job_answers[job_round++];
        };
        ReapTree tree_reap = [&]() -> rt::Task<ReapOutcome> {
          if (!tree_held.expired()) ++held_rounds;
          co_return tree_answers[tree_round++];
        };
        // The scripted functions look at no process, so an empty job handle will do; 41 and 42
        // come back in the warnings checked below.
        co_await reap_job_loop(std::move(job_child), process::JobHandle{}, "reap-j2", 41,
                               job_clock.options(), job_reap);
        co_await reap_tree_loop(std::move(tree_child), "reap-t2", 42, tree_clock.options(),
                                tree_reap);
        EXPECT_EQ(held_rounds, 6u);
        EXPECT_TRUE(job_held.expired());
        EXPECT_TRUE(tree_held.expired());
      }(),
      20s);
  // Three rounds plus the job reaper's closing wait make 4; the tree reaper has no closing wait,
  // so 3.
  EXPECT_EQ(job_clock.waits.size(), 4u);
  EXPECT_EQ(tree_clock.waits.size(), 3u);
  const std::string text = log.text();
  EXPECT_EQ(log.count("reap: the process group still runs, the hold is kept (session_id=reap-j2, "
                      "pid=41, process_count=2)"),
            1u)
      << text;
  EXPECT_EQ(log.count("(session_id=reap-j2, pid=41, process_count=unknown)"), 1u) << text;
  // A tree outcome carries no count, and both of its warnings say 1.
  EXPECT_EQ(log.count("(session_id=reap-t2, pid=42, process_count=1)"), 2u) << text;
}

}  // namespace
}  // namespace qb::agents
