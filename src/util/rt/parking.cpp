#include "util/rt/parking.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <future>
#include <unordered_map>
#include <utility>

#include "util/rt/task.h"

namespace qb::rt::detail {

// Tracks the waits parked on behalf of one io_context, so that its shutdown
// destroys them like Asio's own pending operations (a parked frame owns
// references to the primitive that owns the frame: without this they would
// keep each other alive for ever).
class ParkingService : public asio::execution_context::service {
 public:
  using key_type = ParkingService;
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context) : service(context) {}

  // False once shut down: the wait must be abandoned.
  bool add(const std::shared_ptr<Parking>& parking) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    parked_.emplace(parking.get(), parking);
    return true;
  }
  void remove(Parking* parking) {
    std::lock_guard lock(mutex_);
    parked_.erase(parking);
  }

 private:
  void shutdown() override {
    for (;;) {
      std::unordered_map<Parking*, std::weak_ptr<Parking>> parked;
      {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        parked.swap(parked_);
      }
      if (parked.empty()) return;
      for (auto& [raw, weak] : parked)
        if (auto parking = weak.lock()) parking->abandon();
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Parking*, std::weak_ptr<Parking>> parked_;
};

asio::execution_context::id ParkingService::id;

bool Parking::finish(bool woken) {
  std::unique_lock lock(mutex_);
  if (done_) return false;
  done_ = true;
  woken_ = woken;
  auto resume = std::move(resume_);
  auto* service = std::exchange(service_, nullptr);
  lock.unlock();
  if (service) service->remove(this);
  if (resume) resume(woken);
  return true;
}

void Parking::abandon() {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  auto resume = std::move(resume_);
  service_ = nullptr;
  lock.unlock();
}

asio::awaitable<bool> Parking::wait(std::move_only_function<void()> on_cancel) {
  auto initiate = [self = shared_from_this(), &on_cancel](auto handler) {
    using Handler = decltype(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    // The slot is cleared on the handler's executor, never inside its own callback.
    auto resume = [ex, slot, h = std::move(handler)](bool woken) mutable {
      asio::post(ex, [slot, h = std::move(h), woken]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(woken);
      });
    };
    static_assert(std::is_invocable_v<Handler, bool>);

    auto& service = asio::use_service<ParkingService>(asio::query(ex, asio::execution::context));
    std::unique_lock lock(self->mutex_);
    if (self->done_) {
      lock.unlock();
      resume(self->woken_);
      return;
    }
    if (!service.add(self)) {
      self->done_ = true;
      return;  // the io_context is going away: the handler is dropped with the frame
    }
    self->resume_ = std::move(resume);
    self->service_ = &service;
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([self, on_cancel = std::move(on_cancel)](asio::cancellation_type) mutable {
        if (self->finish(false) && on_cancel) on_cancel();
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

void Parking::wait_blocking() {
  assert(!in_io_thread() && "a blocking wait on an io thread stalls the runtime");
  auto woken = std::make_shared<std::promise<void>>();
  auto future = woken->get_future();
  {
    std::unique_lock lock(mutex_);
    if (done_) return;
    resume_ = [woken](bool) { woken->set_value(); };
  }
  future.wait();
}

}  // namespace qb::rt::detail
