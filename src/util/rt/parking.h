#pragma once
// One parked wait, the building block of the async primitives in util/rt.
//
//   auto p = std::make_shared<detail::Parking>();
//   { std::lock_guard l(mutex_); waiters_.push_back(p); }
//   auto leave = [this, p] { remove_under_lock(p); };
//   bool woken = co_await p->wait(std::move(leave));
//   // elsewhere, under the owner's lock: while (!waiters_.empty()) if (pop()->wake()) break;
//
// Exactly one of wake() and cancellation ends a parked wait. wake() returning
// false means the waiter already left (it was cancelled), so the owner hands
// the signal to the next waiter and nothing is lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace qb::rt::detail {

class Parking : public std::enable_shared_from_this<Parking> {
 public:
  // True when this call ended the wait; false when it had already ended.
  bool wake() { return finish(true); }

  // Resolves true when woken; false when the awaiting task was cancelled
  // first, in which case `on_cancel` has run (it removes the entry from the
  // owner's list, under the owner's lock). The awaiting task must run on a
  // strand, as every task here does, so that a cancel and the resumption are
  // serialised.
  boost::asio::awaitable<bool> wait(std::move_only_function<void()> on_cancel);

  // The same wait for a blocking thread; never cancelled.
  void wait_blocking();

  // Drops the parked task without resuming it: its frame is destroyed, so
  // the destructors in it run. Used when the io_context shuts down, which
  // otherwise could not reach frames parked here.
  void abandon();

 private:
  friend class ParkingService;
  bool finish(bool woken);

  std::mutex mutex_;
  bool done_ = false;
  bool woken_ = false;
  std::move_only_function<void(bool)> resume_;
  class ParkingService* service_ = nullptr;
};

// True when the awaiting task has been asked to stop (the loser of `||`, or
// an explicit cancel). Used after a wake-up to pass the signal on instead of
// consuming it in a task that is going away. Takes the state from
// `co_await this_coro::cancellation_state`, which never throws: co_await on
// any awaitable throws once a cancel is recorded, which would skip the hand-on.
inline bool cancel_requested(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace qb::rt::detail
