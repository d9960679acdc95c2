#pragma once
// An asynchronous mutex for locks held across awaits. FIFO: waiters are served
// in the order they arrived. Not re-entrant: pass the guard down instead of
// locking again.
//
//   auto guard = co_await course_write_lock.lock();          // in a task
//   auto guard = course_write_lock.lock_blocking();          // on a blocking thread
//   if (auto guard = lock.try_lock()) { ... } else { busy }  // refuse when busy
//
// The guard owns a reference to the mutex's state, so it may be moved into
// another task or a blocking thread and released there. Locks held only for a
// short step with no await use std::mutex instead.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qb::rt {

namespace detail {
class Parking;
struct MutexCore {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Parking>> waiters;

  // Hands the lock to the first waiter still waiting, or frees it.
  void unlock() noexcept;
};
}  // namespace detail

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return core_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases early; the destructor then does nothing.
    void unlock() noexcept {
      if (auto core = std::move(core_)) core->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MutexCore> core_;
  };

  AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits without holding a thread. Cancellable: a cancelled waiter leaves the
  // queue (and throws operation_aborted), and the lock stays usable.
  boost::asio::awaitable<Guard> lock();
  // Blocking threads only.
  Guard lock_blocking();
  std::optional<Guard> try_lock();

  bool is_locked() const;

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace qb::rt
