#pragma once
// Events to the front end. Every emitter goes through emit(): the page receives
// "quillbark://<name>" with the payload; one thread's events arrive in the
// order it emitted them. With no window attached the event is logged at debug
// level and dropped.

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/checked.h"

namespace qb::events {

inline constexpr std::string_view kEventPrefix = "quillbark://";

// Where events go; the window shell attaches one while its page exists.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; must keep the order of each thread's calls.
  virtual void deliver_event(std::string event, json::Checked payload) = 0;
};

void attach_sink(std::shared_ptr<EventSink> sink);
// Detaches `sink` if it is the attached one.
void detach_sink(const EventSink* sink);

// `payload_json` must be one JSON value ("null" when the event carries none);
// any other text is refused and nothing is sent. The payload is checked
// before any lock is taken, so a large payload never holds up other emitters.
Result<void> emit(std::string_view name, std::string payload_json = "null");
// An application-level event under its own full name, without the prefix
// (for example "auth:error"). A refused payload is logged.
void emit_named(std::string event, std::string payload_json = "null");
// The same, reporting a refused payload to the caller.
Result<void> try_emit_named(std::string event, std::string payload_json = "null");

}  // namespace qb::events
