#pragma once
// A request to stop, set from any thread and awaited by the work it stops.
//
//   auto cancel = std::make_shared<rt::CancelToken>();
//   ... on another thread: cancel->cancel();
//   co_await cancel->wait();   // returns once cancelled (at once when already)
//
// Once cancelled it stays cancelled; a fresh piece of work takes a fresh token.

#include <boost/asio/awaitable.hpp>

#include "util/rt/notify.h"

namespace qb::rt {

class CancelToken {
 public:
  void cancel() { event_.set(); }
  bool cancelled() const noexcept { return event_.is_set(); }
  // Cancellable, like any wait of util/rt.
  boost::asio::awaitable<void> wait() { return event_.wait(); }

 private:
  AsyncEvent event_;
};

}  // namespace qb::rt
