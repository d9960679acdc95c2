/*
 * Runs the preparation on its own thread and publishes its one result to blocking waiters,
 * coroutines and callbacks alike.
 */
#include "app/startup/data_gate.h"

#include <utility>

namespace qb::app {

std::shared_ptr<DataGate> DataGate::start(Prepare prepare) {
  std::shared_ptr<DataGate> gate(new DataGate());
  // The thread holds a plain pointer: the destructor joins it before the
  // gate goes away.
  gate->thread_ =
      std::thread([raw = gate.get(), prepare = std::move(prepare)] { raw->finish(prepare()); });
  return gate;
}

DataGate::~DataGate() {
  if (thread_.joinable()) thread_.join();
}

void DataGate::finish(std::optional<db::StartupStop> stop) {
  std::vector<EndHandler> callbacks;
  {
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
    ended_ = true;
    // The callbacks are taken out under the lock but run after it is released, so one may call
    // ended() or wait() without a deadlock.
    callbacks.swap(on_end_);
  }
  ended_cv_.notify_all();
  ended_event_.set();
  for (auto& fn : callbacks) fn(stop_);
}

bool DataGate::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<db::StartupStop> DataGate::wait() const {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_; });
  return stop_;
}

rt::Task<bool> DataGate::passed() const {
  co_await ended_event_.wait();
  std::lock_guard lock(mutex_);
  co_return !stop_.has_value();
}

void DataGate::on_end(EndHandler fn) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  // Read without the lock, which is sound because stop_ does not change once ended_ is set.
  fn(stop_);
}

}  // namespace qb::app
