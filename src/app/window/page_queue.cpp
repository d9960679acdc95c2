/*
 * Queues messages under one mutex and tells the sender when a flush is needed.
 */
#include "app/window/page_queue.h"

#include <iterator>
#include <utility>

namespace qb::shell {

PageQueue::Pushed PageQueue::push(std::string message) {
  std::lock_guard lock(mutex_);
  if (!ready_ && queue_.size() >= waiting_cap_) {
    ++dropped_;
    return Pushed::Dropped;
  }
  queue_.push_back(std::move(message));
  // One pending flush serves all messages pushed before it runs.
  if (scheduled_) return Pushed::Queued;
  scheduled_ = true;
  return Pushed::QueuedFirst;
}

std::size_t PageQueue::page_ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  return std::exchange(dropped_, 0);
}

std::vector<std::string> PageQueue::take() {
  std::lock_guard lock(mutex_);
  // Cleared even when the page is not ready; the messages then stay queued and the next push asks
  // for a flush again.
  scheduled_ = false;
  if (!ready_) return {};
  std::vector<std::string> batch(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  queue_.clear();
  return batch;
}

}  // namespace qb::shell
