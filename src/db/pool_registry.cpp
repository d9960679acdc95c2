/*
 * Suspends the awaiting coroutine on a timer bound to its own executor, so no thread blocks
 * meanwhile.
 */
#include "db/pool_registry.h"

#include <boost/asio/steady_timer.hpp>

namespace qb::db {

rt::Task<void> sleep_on_timer(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qb::db
