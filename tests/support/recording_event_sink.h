/*
 * Each delivery appends the event's name and the text taken out of its payload to one list under a
 * mutex, which snapshot() and count() also take, so both can run while events still arrive.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events/emit.h"

namespace qb::test {

// Keeps every event sent to the front end, in order.
struct RecordingEventSink final : events::EventSink {
  std::mutex mutex;
  // Code that reads this directly must hold mutex while deliveries are possible.
  std::vector<std::pair<std::string, std::string>> events;

  void deliver_event(std::string event, qb::json::Checked payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(event), std::move(payload).take());
  }
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == event; }));
  }
};

}  // namespace qb::test
