#pragma once
// A multi-producer, multi-consumer queue between tasks.
//
//   Channel<Event> events(1024);                  // bounded; Channel<T>::kUnbounded for none
//   if (!events.try_send(e)) drop(e);             // never waits: false when full or closed
//   co_await events.send(e);                      // waits for room; false once closed
//   while (auto e = co_await events.receive()) handle(*e);   // nullopt: closed and drained
//   events.close();
//
// Values are delivered in the order they were queued. Waiting sends and
// receives are cancellable (they throw operation_aborted); a receiver cancelled
// just as a value arrived leaves the value for the next receiver.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/rt/parking.h"

namespace qb::rt {

template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  explicit Channel(std::size_t capacity)
      : core_(std::make_shared<Core>(std::max<std::size_t>(capacity, 1))) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool try_send(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->closed || core_->buffer.size() >= core_->capacity) return false;
    core_->buffer.push_back(std::move(value));
    Core::wake_one(core_->receivers);
    return true;
  }

  boost::asio::awaitable<bool> send(T value) {
    auto core = core_;
    for (;;) {
      auto parking = std::make_shared<detail::Parking>();
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return false;
        if (core->buffer.size() < core->capacity) {
          core->buffer.push_back(std::move(value));
          Core::wake_one(core->receivers);
          co_return true;
        }
        core->senders.push_back(parking);
      }
      co_await park(core, &Core::senders, parking);
    }
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    for (;;) {
      auto parking = std::make_shared<detail::Parking>();
      {
        std::lock_guard lock(core->mutex);
        if (auto value = core->take()) co_return value;
        if (core->closed) co_return std::nullopt;
        core->receivers.push_back(parking);
      }
      co_await park(core, &Core::receivers, parking);
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mutex);
    return core_->take();
  }

  // Later sends fail; receivers drain what is queued, then get nullopt.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto& p : core_->senders) p->wake();
    for (auto& p : core_->receivers) p->wake();
    core_->senders.clear();
    core_->receivers.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->buffer.size();
  }

 private:
  using Waiters = std::deque<std::shared_ptr<detail::Parking>>;
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    bool closed = false;
    std::deque<T> buffer;
    Waiters senders;
    Waiters receivers;

    static void wake_one(Waiters& waiters) {
      while (!waiters.empty()) {
        auto next = std::move(waiters.front());
        waiters.pop_front();
        if (next->wake()) return;
      }
    }
    std::optional<T> take() {
      if (buffer.empty()) return std::nullopt;
      std::optional<T> value(std::move(buffer.front()));
      buffer.pop_front();
      wake_one(senders);
      return value;
    }
  };

  // Waits to be woken; a task cancelled meanwhile passes its wake-up on.
  static boost::asio::awaitable<void> park(std::shared_ptr<Core> core, Waiters Core::*waiters,
                                           std::shared_ptr<detail::Parking> parking) {
    co_await detail::park(core, waiters, parking, parking);
    if (detail::cancel_requested(co_await boost::asio::this_coro::cancellation_state)) {
      std::lock_guard lock(core->mutex);
      Core::wake_one((*core).*waiters);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace qb::rt
