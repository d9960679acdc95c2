#include "util/rt/notify.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "util/rt/parking.h"

namespace qb::rt {
namespace detail {

void NotifyCore::notify_one() {
  std::lock_guard lock(mutex);
  while (!waiters.empty()) {
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->by_one = true;
    if (next->parking->wake()) return;
  }
  permit = true;
}

}  // namespace detail

boost::asio::awaitable<void> Notify::wait(std::uint64_t ticket) {
  auto core = core_;
  auto waiter = std::make_shared<detail::NotifyCore::Waiter>();
  {
    std::lock_guard lock(core->mutex);
    if (core->epoch.load(std::memory_order_relaxed) != ticket) co_return;
    if (core->permit) {
      core->permit = false;
      co_return;
    }
    waiter->parking = std::make_shared<detail::Parking>();
    core->waiters.push_back(waiter);
  }
  co_await detail::park(core, &detail::NotifyCore::waiters, waiter, waiter->parking);
  // A task woken by notify_one just as it was being cancelled passes the signal on.
  if (waiter->by_one &&
      detail::cancel_requested(co_await boost::asio::this_coro::cancellation_state)) {
    core->notify_one();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// A woken waiter may destroy the Notify (or the event holding it) before this
// call returns: everything after the first wake goes through the caller's copy
// of the core.
void Notify::notify_all(const std::shared_ptr<detail::NotifyCore>& shared) {
  auto core = shared;
  std::lock_guard lock(core->mutex);
  core->epoch.fetch_add(1, std::memory_order_acq_rel);
  auto waiters = std::move(core->waiters);
  core->waiters.clear();
  for (auto& waiter : waiters) waiter->parking->wake();
}

void AsyncEvent::set() {
  // Once the flag is visible a waiter may return and free this event without
  // being woken: nothing of the event is read after the store.
  auto core = notify_.core();
  set_.store(true, std::memory_order_release);
  Notify::notify_all(core);
}

boost::asio::awaitable<void> AsyncEvent::wait() {
  auto ticket = notify_.ticket();
  if (is_set()) co_return;
  co_await notify_.wait(ticket);
}

}  // namespace qb::rt
