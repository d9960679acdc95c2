#include "util/rt/interval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.h"
#include "util/rt/runtime.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;

Task<void> count_ticks(Interval& interval, std::atomic<int>& ticks) {
  for (;;) {
    co_await interval.tick();
    ++ticks;
  }
}

// Waits until the ticking task has settled: `expected` ticks seen and the task
// asleep on the clock again.
bool settles_at(const ManualClock& clock, const std::atomic<int>& ticks, int expected) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ticks.load() == expected && clock.sleepers() == 1) {
      std::this_thread::sleep_for(5ms);  // no further tick sneaks in
      return ticks.load() == expected && clock.sleepers() == 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Interval, FirstTickAtOnceThenMissedTicksBackToBack) {
  auto clock = std::make_shared<ManualClock>();
  Interval hourly(1h, MissedTicks::Burst, clock);
  std::atomic<int> ticks{0};
  Runtime rt(2);  // destroyed first, with the task that uses the state above
  spawn_detached("hourly", count_ticks(hourly, ticks));

  EXPECT_TRUE(settles_at(*clock, ticks, 1));
  clock->advance(59min);
  EXPECT_TRUE(settles_at(*clock, ticks, 1));
  clock->advance(1min);
  EXPECT_TRUE(settles_at(*clock, ticks, 2));
  clock->advance(3h + 30min);  // three ticks were missed
  EXPECT_TRUE(settles_at(*clock, ticks, 5));
  clock->advance(30min);  // back on the original schedule
  EXPECT_TRUE(settles_at(*clock, ticks, 6));
}

TEST(Interval, SkipModeDropsMissedTicksAndKeepsTheSchedule) {
  auto clock = std::make_shared<ManualClock>();
  Interval every(30s, MissedTicks::Skip, clock);
  std::atomic<int> ticks{0};
  Runtime rt(2);
  spawn_detached("every 30 s", count_ticks(every, ticks));

  EXPECT_TRUE(settles_at(*clock, ticks, 1));
  clock->advance(100s);  // 30, 60 and 90 s passed: one tick, next at 120 s
  EXPECT_TRUE(settles_at(*clock, ticks, 2));
  clock->advance(19s);
  EXPECT_TRUE(settles_at(*clock, ticks, 2));
  clock->advance(1s);
  EXPECT_TRUE(settles_at(*clock, ticks, 3));
}

TEST(Interval, SteadyClockTicksForReal) {
  Runtime rt(1);
  auto elapsed = test::run_within(rt, []() -> Task<std::chrono::steady_clock::duration> {
    Interval fast(10ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) co_await fast.tick();
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 1s);
}

}  // namespace
}  // namespace qb::rt
