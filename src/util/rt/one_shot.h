#pragma once
// A single reply from one task to another.
//
//   auto [reply_tx, reply_rx] = OneShot<Answer>::make();
//   pending.emplace(id, std::move(reply_tx));     // whoever removes the entry owns the sender
//   auto answer = co_await with_timeout(reply_rx.wait(), 300s);   // util/rt/runtime.h
//   // answer: nullopt on timeout; *answer: nullopt when the sender was dropped unsent
//
// send() is a one-time move: std::move(tx).send(value). It returns false when
// the receiver is already gone.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/rt/parking.h"

namespace qb::rt {

template <class T>
struct OneShot {
 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<detail::Parking> waiter;

    void wake() {
      if (auto w = std::move(waiter)) w->wake();
    }
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    bool send(T value) && {
      auto state = std::move(state_);
      if (!state) return false;
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      state->wake();
      return true;
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (auto state = std::move(state_)) {
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        state->wake();
      }
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt when the sender was dropped unsent. Cancellable;
    // a value that arrives later can still be taken by a later wait().
    boost::asio::awaitable<std::optional<T>> wait() {
      auto state = state_;
      for (;;) {
        auto parking = std::make_shared<detail::Parking>();
        {
          std::lock_guard lock(state->mutex);
          if (state->value) {
            std::optional<T> value = std::move(state->value);
            state->value.reset();
            co_return value;
          }
          if (state->sender_gone) co_return std::nullopt;
          state->waiter = parking;
        }
        co_await detail::park(state, &State::waiter, parking, parking);
      }
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void drop() {
      if (auto state = std::move(state_)) {
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
      }
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qb::rt
