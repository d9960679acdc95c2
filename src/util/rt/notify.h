#pragma once
// Notification between tasks, with the register-then-check rule:
//
//   auto ticket = changed.ticket();             // register first ...
//   if (registry_has(id)) co_return;            // ... then check ...
//   co_await changed.wait(ticket);              // ... and a signal sent in between is not lost
//
// notify_all() wakes every waiter and makes every older ticket return at once.
// notify_one() wakes the longest waiter; when nobody waits it is remembered as
// one permit that the next wait() consumes.
//
// AsyncEvent is a stop flag that tasks can await (raced with `||` for explicit
// stops); once set it stays set.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace qb::rt {

namespace detail {
class Parking;
struct NotifyCore {
  struct Waiter {
    std::shared_ptr<Parking> parking;
    bool by_one = false;
  };
  std::mutex mutex;
  std::atomic<std::uint64_t> epoch{0};
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void notify_one();
};
}  // namespace detail

class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::uint64_t ticket() const noexcept { return core_->epoch.load(std::memory_order_acquire); }
  // Returns at once when notify_all came after the ticket was taken or a
  // notify_one permit is stored; otherwise waits. Cancellable.
  boost::asio::awaitable<void> wait(std::uint64_t ticket);
  boost::asio::awaitable<void> wait() { return wait(ticket()); }
  void notify_all() { notify_all(core_); }
  // The same through a copy of the core taken earlier, for a caller whose
  // waiters may destroy this Notify as soon as they can see a change.
  static void notify_all(const std::shared_ptr<detail::NotifyCore>& core);
  std::shared_ptr<detail::NotifyCore> core() const { return core_; }
  void notify_one() {
    auto core = core_;  // the woken waiter may destroy this Notify meanwhile
    core->notify_one();
  }

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

class AsyncEvent {
 public:
  void set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Returns at once when already set. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  Notify notify_;
};

}  // namespace qb::rt
