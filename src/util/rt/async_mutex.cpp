/*
 * Keeps the lock as a flag and a FIFO queue of parked waiters, both guarded by a briefly held
 * std::mutex. A contended caller queues a Parking and sleeps; unlock wakes the first one still
 * waiting and leaves the flag set, so the woken caller only has to wrap the core in a Guard.
 */
#include "util/rt/async_mutex.h"

#include <cassert>

#include "util/rt/parking.h"
#include "util/rt/task.h"

namespace qb::rt {
namespace detail {

void MutexCore::unlock() noexcept {
  std::lock_guard lock(mutex);
  while (!waiters.empty()) {
    auto next = std::move(waiters.front());
    waiters.pop_front();
    // The lock stays taken: ownership passes straight to the woken waiter.
    if (next->wake()) return;
  }
  // Reached only when no waiter took the lock; clearing it during a handover would let try_lock
  // create a second owner.
  locked = false;
}

}  // namespace detail

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  auto parking = std::make_shared<detail::Parking>();
  {
    std::lock_guard lock(core->mutex);
    if (!core->locked) {
      core->locked = true;
      parking.reset();
    } else {
      core->waiters.push_back(parking);
    }
  }
  if (parking) co_await detail::park(core, &detail::MutexCore::waiters, parking, parking);
  co_return Guard(std::move(core));
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  assert(!in_io_thread() && "lock_blocking on an io thread stalls the runtime");
  auto parking = std::make_shared<detail::Parking>();
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->locked) {
      core_->locked = true;
      return Guard(core_);
    }
    // Queued under the same mutex hold as the check, so an unlock cannot slip in between and miss
    // this waiter.
    core_->waiters.push_back(parking);
  }
  parking->wait_blocking();
  return Guard(core_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

}  // namespace qb::rt
