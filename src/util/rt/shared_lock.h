#pragma once
// A readers-writer lock for tasks whose guarded value is empty: any number of
// shared holders wait only while the exclusive side is held; the exclusive
// side is only ever tried, never waited for.
//
//   auto shared = co_await lock->lock_shared();      // an admission
//   if (auto sole = lock->try_lock()) ...           // a reseat

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "util/rt/notify.h"

namespace qb::rt {

class SharedAsyncLock {
  struct Core {
    std::mutex mutex;
    unsigned readers = 0;
    bool writer = false;
    Notify released;
  };

 public:
  class [[nodiscard]] SharedGuard {
   public:
    SharedGuard() = default;
    explicit SharedGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    SharedGuard(SharedGuard&&) noexcept = default;
    SharedGuard& operator=(SharedGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~SharedGuard() { unlock(); }
    void unlock() noexcept {
      if (auto core = std::move(core_)) {
        std::lock_guard lock(core->mutex);
        --core->readers;
      }
    }

   private:
    std::shared_ptr<Core> core_;
  };

  class [[nodiscard]] ExclusiveGuard {
   public:
    ExclusiveGuard() = default;
    explicit ExclusiveGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
    ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~ExclusiveGuard() { unlock(); }
    void unlock() noexcept {
      if (auto core = std::move(core_)) {
        {
          std::lock_guard lock(core->mutex);
          core->writer = false;
        }
        core->released.notify_all();
      }
    }

   private:
    std::shared_ptr<Core> core_;
  };

  SharedAsyncLock() : core_(std::make_shared<Core>()) {}
  SharedAsyncLock(const SharedAsyncLock&) = delete;
  SharedAsyncLock& operator=(const SharedAsyncLock&) = delete;

  // Waits while the exclusive side is held. Cancellable.
  boost::asio::awaitable<SharedGuard> lock_shared() {
    auto core = core_;
    for (;;) {
      const auto ticket = core->released.ticket();
      {
        std::lock_guard lock(core->mutex);
        if (!core->writer) {
          ++core->readers;
          co_return SharedGuard(core);
        }
      }
      co_await core->released.wait(ticket);
    }
  }
  std::optional<SharedGuard> try_lock_shared() {
    std::lock_guard lock(core_->mutex);
    if (core_->writer) return std::nullopt;
    ++core_->readers;
    return SharedGuard(core_);
  }
  // The exclusive side, only while nobody holds either side.
  std::optional<ExclusiveGuard> try_lock() {
    std::lock_guard lock(core_->mutex);
    if (core_->writer || core_->readers > 0) return std::nullopt;
    core_->writer = true;
    return ExclusiveGuard(core_);
  }
  bool is_locked() const {
    std::lock_guard lock(core_->mutex);
    return core_->writer || core_->readers > 0;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qb::rt
