#pragma once
// An asynchronous counting semaphore, FIFO, closable.
//
//   AsyncSemaphore sessions(3);
//   auto permit = co_await sessions.acquire();   // nullopt once closed
//   if (!permit) co_return busy();
//   entry.permit = std::move(*permit);           // released when the entry goes
//
// Permits are movable RAII objects that own a reference to the semaphore's
// state, so they may outlive the semaphore object.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qb::rt {

namespace detail {
class Parking;
struct SemaphoreCore {
  struct Waiter {
    std::shared_ptr<Parking> parking;
    bool granted = false;
  };
  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  explicit SemaphoreCore(std::size_t permits) : available(permits) {}
  void release() noexcept;
};
}  // namespace detail

class AsyncSemaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Permit() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }
    void release() noexcept {
      if (auto core = std::move(core_)) core->release();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::SemaphoreCore> core_;
  };

  explicit AsyncSemaphore(std::size_t permits)
      : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit; nullopt once closed. Cancellable.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  // Never waits: nullopt when none is free or when closed.
  std::optional<Permit> try_acquire();
  // Blocking threads only; nullopt once closed.
  std::optional<Permit> acquire_blocking();
  // Refuses every later acquire and wakes the waiting ones with nullopt.
  // Permits already out stay valid.
  void close();

  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace qb::rt
