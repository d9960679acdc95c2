#pragma once
// Messages waiting for the page, in the order they were sent from any thread.
// Until the page is there nothing drains the queue, so it is capped then: a
// runaway emitter must not grow it without bound. Beyond the cap the newest
// messages are dropped, so what the page sees first stays in order.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qb::shell {

class PageQueue {
 public:
  explicit PageQueue(std::size_t waiting_cap = 10'000) : waiting_cap_(waiting_cap) {}

  enum class Pushed { Queued, QueuedFirst, Dropped };
  // QueuedFirst: the queue was empty, so the caller schedules a flush.
  Pushed push(std::string message);
  // The page is there: from now on nothing is dropped. Answers how many
  // messages were dropped while it loaded.
  std::size_t page_ready();
  // Everything queued, in order, once the page is ready; nothing before.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::deque<std::string> queue_;
  std::size_t waiting_cap_;
  std::size_t dropped_ = 0;
  bool ready_ = false;
  bool scheduled_ = false;
};

}  // namespace qb::shell
