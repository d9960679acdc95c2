#pragma once
// A command shell whose channels record every message the back end sends on
// them, for commands that stream events to the calling view.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command/invocation.h"
#include "core/managed_state.h"

namespace qb::test {

class ChannelShell final : public cmd::Shell {
 public:
  ManagedState managed;
  const ManagedState& state() const override { return managed; }

  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t id) override {
    return std::make_shared<Sink>(record_, id);
  }

  std::vector<std::string> messages(std::uint64_t id) const {
    std::lock_guard lock(record_->mutex);
    return record_->messages[id];
  }

  // Waits until `done` holds for the channel's messages; false when it never did.
  bool wait_for(std::uint64_t id, const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit) const {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, limit, [&] { return done(record_->messages[id]); });
  }

 private:
  struct Record {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<std::string>> messages;
  };
  struct Sink final : cmd::ChannelSink {
    Sink(std::shared_ptr<Record> record, std::uint64_t id) : record(std::move(record)), id(id) {}
    void send(std::string json) override {
      std::lock_guard lock(record->mutex);
      record->messages[id].push_back(std::move(json));
      record->changed.notify_all();
    }
    std::shared_ptr<Record> record;
    std::uint64_t id;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace qb::test
