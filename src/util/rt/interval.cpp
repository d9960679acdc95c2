/*
 * Produces periodic ticks on a clock that is either an Asio steady timer or a time advanced by
 * hand. Interval stores the next due time and moves it by whole periods from the previous due
 * time, not from the wake-up, so small delays do not add up. Sleepers on the manual clock recheck
 * their deadline after each advance.
 */
#include "util/rt/interval.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace qb::rt {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  struct Asleep {
    std::atomic<int>& count;
    explicit Asleep(std::atomic<int>& c) : count(c) { ++count; }
    ~Asleep() { --count; }
  } asleep(sleepers_);
  for (;;) {
    // Taken before now_ is read: an advance after the read makes this ticket stale, so the wait
    // returns at once instead of missing it.
    auto ticket = moved_.ticket();
    time_point seen;
    {
      std::lock_guard lock(mutex_);
      seen = last_look_ = now_;
    }
    if (seen >= deadline) co_return;
    co_await moved_.wait(ticket);
  }
}

Clock::time_point ManualClock::last_look() const {
  std::lock_guard lock(mutex_);
  return last_look_;
}

void ManualClock::advance(duration by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  moved_.notify_all();
}

Interval::Interval(Clock::duration period, MissedTicks missed, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), period_(period), missed_(missed) {
  assert(period_ > Clock::duration::zero());
}

boost::asio::awaitable<void> Interval::tick() {
  if (!started_) {
    started_ = true;
    next_ = clock_->now() + period_;
    co_return;
  }
  co_await clock_->sleep_until(next_);
  if (missed_ == MissedTicks::Burst) {
    next_ += period_;
  } else {
    auto behind = clock_->now() - next_;
    // With period 10, next_ 100 and now 125, behind is 25 and next_ moves by 3 periods to 130;
    // Burst would give 110, already due.
    next_ += period_ * (behind / period_ + 1);
  }
}

}  // namespace qb::rt
