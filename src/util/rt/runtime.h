#pragma once
// The runtime's heavy helpers, kept out of the headers most files include:
// block_on (co_spawn with use_future) and with_timeout (the awaitable
// operators). Include this only where a task is waited on from outside the
// runtime or raced against a timer.
//
//   auto text = qb::rt::block_on(load());     // from main or a blocking thread only
//   auto reply = co_await qb::rt::with_timeout(ask(), std::chrono::seconds(3));

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cassert>
#include <chrono>
#include <optional>
#include <utility>

#include "util/rt/task.h"

namespace qb::rt {

// Runs the task on a fresh strand of the current runtime and waits for it on
// this thread. Only for the main thread (start-up and exit) and blocking
// threads; an exception from the task is rethrown here.
template <class T>
T block_on(Task<T> task) {
  assert(!in_io_thread() && "block_on on an io thread would deadlock the runtime");
  auto future = asio::co_spawn(Runtime::current().new_strand(), std::move(task), asio::use_future);
  return future.get();
}

// Races the task against a timer: nullopt when the limit passed first. The
// task must be cancellable (Asio I/O, timers, the primitives of util/rt,
// run_blocking), since the loser is cancelled and awaited.
template <class T, class Rep, class Per>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::duration<Rep, Per> limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (winner.index() == 0) co_return std::optional<T>(std::move(std::get<0>(winner)));
  co_return std::nullopt;
}

// The Task<void> form: true when the task finished within the limit.
template <class Rep, class Per>
Task<bool> with_timeout(Task<void> op, std::chrono::duration<Rep, Per> limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

}  // namespace qb::rt
