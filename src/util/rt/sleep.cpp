/*
 * Suspends the coroutine on a timer kept in its own frame, so no thread is blocked meanwhile.
 */
#include "util/rt/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qb::rt {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qb::rt
