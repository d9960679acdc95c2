/*
 * Wraps one agent event with its project, role and session and sends it to the front end. The
 * forwarder decodes each channel message, reads the session id from a shared cell, builds the
 * payload and passes it to emit_role_turn_event(), which writes the JSON and emits it. The cell is
 * filled by another party once the session has started, so its pointer is exchanged atomically.
 */
#include "core/events/role_turn_event.h"

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"

namespace qb::events {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::events::role_turn";

}  // namespace

std::string role_turn_event_json(const RoleTurnEventPayload& payload) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(payload.project_id);
  w.key("roleId");
  w.string(payload.role_id.text());
  w.key("sessionId");
  if (payload.session_id)
    w.string(*payload.session_id);
  else
    w.null();
  w.key("event");
  serialize_agent_event(payload.event, w);
  w.end_object();
  return out;
}

qb::Result<void> emit_role_turn_event(const RoleTurnEventPayload& payload) {
  return emit(kRoleTurnEvent, role_turn_event_json(payload));
}

bool SessionIdCell::fill(std::string id) {
  auto owned = std::make_unique<const std::string>(std::move(id));
  const std::string* expected = nullptr;
  // Only the first caller finds nullptr and wins; a later one returns and its unique_ptr frees the
  // unused string. The release half makes the finished text visible to readers that load the
  // pointer with acquire.
  if (!id_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) return false;
  // The cell owns the string from here on and deletes it in its destructor.
  owned.release();
  return true;
}

RoleTurnEventForwarder::RoleTurnEventForwarder(std::string project_id, RoleId role_id,
                                               std::shared_ptr<const SessionIdCell> session,
                                               ForwardWarnings warnings)
    : project_id_(std::move(project_id)),
      role_id_(std::move(role_id)),
      session_(std::move(session)),
      warnings_(warnings) {}

void RoleTurnEventForwarder::forward_role_turn_event(const ChannelMessage& message) const {
  const auto* text = std::get_if<std::string>(&message);
  if (!text) {
    QB_WARN(kTarget, warnings_.undecodable,
            {"error", "the message holds raw bytes, not JSON text"});
    return;
  }
  auto event = deserialize_agent_event(*text);
  if (!event) {
    QB_WARN(kTarget, warnings_.undecodable, {"error", event.error().message()});
    return;
  }
  RoleTurnEventPayload payload{project_id_, role_id_, std::nullopt, std::move(*event)};
  // Looked up anew for each message: events forwarded before fill() carry null, later ones the id.
  // A forwarder made without a cell sends null throughout.
  if (const std::string* id = session_ ? session_->get() : nullptr) payload.session_id = *id;
  if (auto sent = emit_role_turn_event(payload); !sent) {
    QB_WARN(kTarget, warnings_.emit_failed, {"project_id", project_id_},
            {"error", sent.error().message()});
  }
}

}  // namespace qb::events
