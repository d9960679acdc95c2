#pragma once
// The start's work on the data that must pass before anything opens it (the
// checked boot backup, then the migration checksum repair). It runs on a
// thread of its own, so that the window and its page load meanwhile; the
// database pools and the page's commands wait for it.
//
//   auto gate = DataGate::start(prepare);     // prepare returns the stop it asks for, if any
//   co_await gate->passed();                  // false when start-up must stop
//   if (auto stop = gate->wait()) ...;        // blocking: the stop, once it has ended

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/guard.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"

namespace qb::app {

class DataGate {
 public:
  using Prepare = std::function<std::optional<db::StartupStop>()>;

  static std::shared_ptr<DataGate> start(Prepare prepare);
  // Waits for the preparation to end.
  ~DataGate();
  DataGate(const DataGate&) = delete;
  DataGate& operator=(const DataGate&) = delete;

  // True once the preparation has ended, whatever its outcome.
  bool ended() const;
  // Blocks until it has ended; the stop it asks for, if any.
  std::optional<db::StartupStop> wait() const;
  // Awaits the end on the runtime; true when the data may open.
  rt::Task<bool> passed() const;
  // Calls `fn` with the stop asked for, if any, once the preparation has
  // ended: on the preparation's thread, or at once on the caller's when it
  // already has. `fn` must not own the gate (its destructor joins that thread).
  using EndHandler = std::function<void(const std::optional<db::StartupStop>&)>;
  void on_end(EndHandler fn);

 private:
  DataGate() = default;
  void finish(std::optional<db::StartupStop> stop);

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool ended_ = false;
  std::optional<db::StartupStop> stop_;
  std::vector<EndHandler> on_end_;
  mutable rt::AsyncEvent ended_event_;
  std::thread thread_;
};

}  // namespace qb::app
