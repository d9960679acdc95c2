/*
 * Hands out a counted number of permits, with one mutex guarding the count, the closed flag and
 * the queue of waiters. An acquire takes a free permit at once or queues a waiter and parks. A
 * release passes its permit straight to the longest waiter still there, so the count rises only
 * when nobody takes it.
 */
#include "util/rt/semaphore.h"

#include <cassert>

#include "util/rt/parking.h"
#include "util/rt/task.h"

namespace qb::rt {
namespace detail {

void SemaphoreCore::release() noexcept {
  std::lock_guard lock(mutex);
  while (!closed && !waiters.empty()) {
    auto next = std::move(waiters.front());
    waiters.pop_front();
    // Set before the wake, since this flag is how the waiter tells a grant from a close.
    next->granted = true;
    if (next->parking->wake()) return;
    next->granted = false;
  }
  // With 0 free and one live waiter, a release leaves the count at 0; with none it becomes 1.
  ++available;
}

}  // namespace detail

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  auto core = core_;
  auto waiter = std::make_shared<detail::SemaphoreCore::Waiter>();
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) co_return std::nullopt;
    if (core->available > 0) {
      --core->available;
      co_return Permit(core);
    }
    waiter->parking = std::make_shared<detail::Parking>();
    core->waiters.push_back(waiter);
  }
  co_await detail::park(core, &detail::SemaphoreCore::waiters, waiter, waiter->parking);
  std::lock_guard lock(core->mutex);
  if (!waiter->granted) co_return std::nullopt;
  co_return Permit(core);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(core_->mutex);
  if (core_->closed || core_->available == 0) return std::nullopt;
  --core_->available;
  return Permit(core_);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::acquire_blocking() {
  assert(!in_io_thread() && "acquire_blocking on an io thread stalls the runtime");
  auto waiter = std::make_shared<detail::SemaphoreCore::Waiter>();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return std::nullopt;
    if (core_->available > 0) {
      --core_->available;
      return Permit(core_);
    }
    waiter->parking = std::make_shared<detail::Parking>();
    core_->waiters.push_back(waiter);
  }
  // Parked after the lock is dropped, because release and close need it to wake this waiter.
  waiter->parking->wait_blocking();
  std::lock_guard lock(core_->mutex);
  if (!waiter->granted) return std::nullopt;
  return Permit(core_);
}

void AsyncSemaphore::close() {
  std::lock_guard lock(core_->mutex);
  core_->closed = true;
  // No grant is set, so a waiter woken here gets nullopt.
  for (auto& waiter : core_->waiters) waiter->parking->wake();
  core_->waiters.clear();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->available;
}

}  // namespace qb::rt
