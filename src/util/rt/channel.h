#pragma once
// A multi-producer, multi-consumer queue between tasks.
//
//   Channel<Event> events(1024);                  // bounded; Channel<T>::kUnbounded for none
//   if (!events.try_send(e)) drop(e);             // never waits: false when full or closed
//   co_await events.send(e);                      // waits for room; false once closed
//   while (auto e = co_await events.receive()) handle(*e);   // nullopt: closed and drained
//   while (co_await events.receive_some(&run)) ...             // all that is queued at once
//   events.close();
//   events.send_all_blocking(std::move(batch));   // from a blocking thread: one wake per batch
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
#include <vector>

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
      std::shared_ptr<detail::Parking> parking;
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return false;
        if (core->buffer.size() < core->capacity) {
          core->buffer.push_back(std::move(value));
          Core::wake_one(core->receivers);
          co_return true;
        }
        parking = std::make_shared<detail::Parking>();
        core->senders.push_back(parking);
      }
      co_await park(core, &Core::senders, parking);
    }
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    for (;;) {
      std::shared_ptr<detail::Parking> parking;
      {
        std::lock_guard lock(core->mutex);
        if (auto value = core->take()) co_return value;
        if (core->closed) co_return std::nullopt;
        parking = std::make_shared<detail::Parking>();
        core->receivers.push_back(parking);
      }
      co_await park(core, &Core::receivers, parking);
    }
  }

  // Moves what is queued, at most `most` values and at least one, to the
  // end of `*out` in order, waiting while there is none; `out` must outlive
  // the wait. False once the channel is closed and drained (nothing moved).
  // A reader that takes its values in runs this way wakes a waiting sender
  // once per run.
  boost::asio::awaitable<bool> receive_some(std::deque<T>* out, std::size_t most = SIZE_MAX) {
    auto core = core_;
    most = std::max<std::size_t>(most, 1);
    for (;;) {
      std::shared_ptr<detail::Parking> parking;
      {
        std::lock_guard lock(core->mutex);
        if (!core->buffer.empty()) {
          for (std::size_t n = 0; n < most && !core->buffer.empty(); ++n) {
            out->push_back(std::move(core->buffer.front()));
            core->buffer.pop_front();
          }
          // Every sender that waited for room may find some now.
          for (auto& p : core->senders) p->wake();
          core->senders.clear();
          co_return true;
        }
        if (core->closed) co_return false;
        parking = std::make_shared<detail::Parking>();
        core->receivers.push_back(parking);
      }
      co_await park(core, &Core::receivers, parking);
    }
  }

  // For a blocking thread: queues the values in order, waiting while the
  // channel is full, and closes it after them when `close_after`. A waiting
  // receiver is woken once for each run of values queued together, not once
  // per value. False once the channel is closed: what was not queued then is
  // dropped.
  bool send_all_blocking(std::vector<T> values, bool close_after = false) {
    std::size_t next = 0;
    for (;;) {
      auto parking = std::make_shared<detail::Parking>();
      {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) return false;
        const std::size_t from = next;
        while (next < values.size() && core_->buffer.size() < core_->capacity)
          core_->buffer.push_back(std::move(values[next++]));
        for (std::size_t i = from; i < next && !core_->receivers.empty(); ++i)
          Core::wake_one(core_->receivers);
        if (next == values.size()) {
          if (close_after) core_->close();
          return true;
        }
        core_->senders.push_back(parking);
      }
      parking->wait_blocking();
    }
  }

  // Never waits, whatever the capacity: queues the channel's last value and
  // closes it. False, and the value dropped, when it was closed already.
  bool send_last(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return false;
    core_->buffer.push_back(std::move(value));
    core_->close();
    return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(core_->mutex);
    return core_->take();
  }

  // Later sends fail; receivers drain what is queued, then get nullopt.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->close();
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

    // Under the mutex.
    void close() {
      closed = true;
      for (auto& p : senders) p->wake();
      for (auto& p : receivers) p->wake();
      senders.clear();
      receivers.clear();
    }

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
