#include "core/events/emit.h"

#include <mutex>

#include "log/log.h"

namespace qb::events {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::events";

// emit() holds this lock while it hands the event over, so that two emits
// reach the sink in the order they took it.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<EventSink>& sink_slot() {
  static std::shared_ptr<EventSink> sink;
  return sink;
}

}  // namespace

void attach_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void detach_sink(const EventSink* sink) {
  std::shared_ptr<EventSink> old;
  std::lock_guard lock(sink_mutex());
  if (sink_slot().get() == sink) old = std::move(sink_slot());
}

void emit(std::string_view name, std::string payload_json) {
  std::string event(kEventPrefix);
  event += name;
  emit_named(std::move(event), std::move(payload_json));
}

void emit_named(std::string event, std::string payload_json) {
  std::lock_guard lock(sink_mutex());
  if (!sink_slot()) {
    QB_DEBUG(kTarget, "event dropped: no window", {"event", event});
    return;
  }
  sink_slot()->deliver_event(std::move(event), std::move(payload_json));
}

}  // namespace qb::events
