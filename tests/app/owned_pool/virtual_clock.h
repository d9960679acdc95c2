#pragma once
// A clock on which every sleep ends at once, moving the time to its deadline:
// waits of minutes run in microseconds, and the time read afterwards tells how
// long the code under test would have waited. A hook sees every move.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "util/rt/interval.h"

namespace qb::test {

class VirtualClock final : public rt::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    std::function<void(duration)> hook;
    duration at{};
    {
      std::lock_guard lock(mutex_);
      if (deadline > now_) now_ = deadline;
      at = now_ - time_point{};
      hook = hook_;
    }
    if (hook) hook(at);
    // Lets other tasks run between two sleeps.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }

  // Called after every move with the time since the clock's start.
  void on_move(std::function<void(duration)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  duration elapsed() const { return now() - time_point{}; }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::function<void(duration)> hook_;
};

}  // namespace qb::test
