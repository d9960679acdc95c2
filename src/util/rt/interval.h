#pragma once
// Periodic ticks for background tasks, on an injectable clock.
//
//   Interval every_hour(std::chrono::hours(1));      // the steady clock
//   for (;;) {
//     co_await every_hour.tick();                    // the first tick completes at once
//     co_await trim_logs();
//   }
//
// When the task falls behind, missed ticks fire back to back (MissedTicks::Burst,
// the default) or are dropped so the next tick falls on the schedule again
// (MissedTicks::Skip). Tests pass a ManualClock and advance it by hand, so an
// hourly task is tested in milliseconds.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "util/rt/notify.h"

namespace qb::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Cancellable.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // The process-wide steady clock, on Asio timers.
  static std::shared_ptr<Clock> steady();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration by);
  // Tasks currently asleep on this clock: lets a test advance only once the
  // task under test is parked.
  int sleepers() const noexcept { return sleepers_.load(); }
  // The latest time a sleeper compared with its deadline: a test that
  // advanced the clock short of a deadline waits until this is now() to know
  // the task has seen the new time and slept on.
  time_point last_look() const;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  Notify moved_;
  std::atomic<int> sleepers_{0};
  time_point last_look_{};
};

enum class MissedTicks { Burst, Skip };

// Used by one task at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period, MissedTicks missed = MissedTicks::Burst,
                    std::shared_ptr<Clock> clock = Clock::steady());

  boost::asio::awaitable<void> tick();

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  MissedTicks missed_;
  bool started_ = false;
  Clock::time_point next_{};
};

}  // namespace qb::rt
