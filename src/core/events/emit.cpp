/*
 * Carries an event from any emitter to the one attached sink. emit() adds the prefix and passes on
 * to try_emit_named(), which emit_named() uses as well; there the payload is parsed, then the sink
 * is looked up, then the event is delivered. The sink lives in a process-wide slot that attaching,
 * detaching and emitting share under one mutex.
 */
#include "core/events/emit.h"

#include <mutex>

#include "log/log.h"

namespace qb::events {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::events";

// Guards the slot only: emit() copies the sink out and delivers without it.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<EventSink>& sink_slot() {
  static std::shared_ptr<EventSink> sink;
  return sink;
}

std::shared_ptr<EventSink> current_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

}  // namespace

void attach_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void detach_sink(const EventSink* sink) {
  // Declared before the lock, so it is destroyed after the mutex is released: if this was the last
  // reference, the sink's destructor runs outside the lock.
  std::shared_ptr<EventSink> old;
  std::lock_guard lock(sink_mutex());
  if (sink_slot().get() == sink) old = std::move(sink_slot());
}

Result<void> emit(std::string_view name, std::string payload_json) {
  std::string event(kEventPrefix);
  event += name;
  return try_emit_named(std::move(event), std::move(payload_json));
}

void emit_named(std::string event, std::string payload_json) {
  // Copied first because the move below gives the event text away and the warning still needs it.
  std::string name = event;
  if (auto sent = try_emit_named(std::move(event), std::move(payload_json)); !sent)
    QB_WARN(kTarget, "event dropped: its payload is not JSON", {"event", name},
            {"error", sent.error().message()});
}

Result<void> try_emit_named(std::string event, std::string payload_json) {
  auto checked = json::Checked::parse(std::move(payload_json));
  if (!checked)
    return fail(ErrorKind::InvalidInput,
                "The event " + event + " was not sent: its payload is not one JSON value.",
                checked.error().message());
  auto sink = current_sink();
  // A missing window counts as success. The payload was checked above, so malformed text is
  // refused whether or not a window is attached.
  if (!sink) {
    QB_DEBUG(kTarget, "event dropped: no window", {"event", event});
    return {};
  }
  sink->deliver_event(std::move(event), std::move(*checked));
  return {};
}

}  // namespace qb::events
