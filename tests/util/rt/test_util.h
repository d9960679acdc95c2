#pragma once
// Runs a task on a test runtime and waits for it with a deadline, so a hang
// fails the test instead of stalling the run.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include "util/rt/runtime.h"

namespace qb::rt::test {

template <class T>
T run_within(Runtime& rt, Task<T> task,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto future = asio::co_spawn(rt.new_strand(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("task did not finish in time");
  return future.get();
}

inline Task<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `fn` after a delay, in a task of its own.
inline Task<void> after(std::chrono::microseconds d, std::function<void()> fn) {
  co_await sleep_for(d);
  fn();
}

}  // namespace qb::rt::test
