#pragma once
// One parked wait, the building block of the async primitives in util/rt.
//
//   auto p = std::make_shared<detail::Parking>();
//   { std::lock_guard l(core->mutex); core->waiters.push_back(p); }
//   co_await detail::park(core, &Core::waiters, p, p);   // throws operation_aborted when cancelled
//   // elsewhere, under the owner's lock: while (!waiters.empty()) if (pop()->wake()) break;
//
// Exactly one of wake() and cancellation ends a parked wait. wake() returning
// false means the waiter already left (it was cancelled), so the owner hands
// the signal to the next waiter and nothing is lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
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

// Takes a cancelled waiter's entry out of its owner's queue or slot.
template <class Entry>
void forget(std::deque<Entry>& queue, const Entry& entry) {
  std::erase(queue, entry);
}
inline void forget(std::shared_ptr<Parking>& slot, const std::shared_ptr<Parking>& entry) {
  if (slot == entry) slot.reset();
}

// Waits on `parking`, whose `entry` the caller has put into `owner->*place`
// under `owner->mutex`. Returns when woken. When the task is cancelled first,
// the entry leaves `place` again (under the same lock) and operation_aborted
// is thrown. The wait owns `owner`, so the primitive may go away meanwhile.
template <class Owner, class Place, class Entry>
boost::asio::awaitable<void> park(std::shared_ptr<Owner> owner, Place Owner::*place, Entry entry,
                                  std::shared_ptr<Parking> parking) {
  auto leave = [owner, place, entry] {
    std::lock_guard lock(owner->mutex);
    forget((*owner).*place, entry);
  };
  const bool woken = co_await parking->wait(std::move(leave));
  if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace qb::rt::detail
