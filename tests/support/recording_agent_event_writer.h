/*
 * Events arriving through write(), write_blocking() or write_last() are appended to one list in
 * call order until the writer is closed; from then on all three return false and store nothing.
 * close(), write_last() and a batch marked last each close it, and nothing reopens it. One mutex
 * guards both list and flag.
 */
#pragma once
// An agent event writer that keeps every event as its JSON line.

#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_event_writer.h"

namespace qb::test {

class RecordingAgentEventWriter final : public agents::AgentEventWriter {
 public:
  boost::asio::awaitable<bool> write(const events::AgentEvent& event) override {
    // The body has no co_await, so this lock is never held across a suspension.
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    lines_.push_back(events::agent_event_to_json(event));
    co_return true;
  }
  boost::asio::awaitable<void> close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    co_return;
  }
  bool write_blocking(std::vector<events::AgentEvent> events, bool last) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (const auto& event : events) lines_.push_back(events::agent_event_to_json(event));
    // An empty batch with last set still closes the writer.
    closed_ = last;
    return true;
  }
  bool write_last(events::AgentEvent event) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    lines_.push_back(events::agent_event_to_json(event));
    closed_ = true;
    return true;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace qb::test
