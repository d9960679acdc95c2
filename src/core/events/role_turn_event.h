#pragma once
// Events of role turns that the pipeline started on its own, for the front
// end: each AgentEvent the turn sends becomes one "quillbark://role-turn-event"
// carrying the project, the role and the session it belongs to.
//
//   auto session = std::make_shared<SessionIdCell>();
//   auto forwarder = std::make_shared<RoleTurnEventForwarder>(project_id, role, session);
//   ... hand `forwarder` to the session start as the turn's event channel ...
//   session->fill(session_id);   // once the session has started

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/command/invocation.h"
#include "core/events/agent_event.h"
#include "core/role_id/role_id.h"
#include "util/error.h"

namespace qb::events {

inline constexpr std::string_view kRoleTurnEvent = "role-turn-event";

struct RoleTurnEventPayload {
  std::string project_id;
  RoleId role_id = RoleId::lead();
  std::optional<std::string> session_id;  // written as null until the session id is known
  AgentEvent event;
};

// {"projectId":...,"roleId":...,"sessionId":...|null,"event":<the event's own text>}
std::string role_turn_event_json(const RoleTurnEventPayload& payload);

// Emits "quillbark://role-turn-event" with the payload.
qb::Result<void> emit_role_turn_event(const RoleTurnEventPayload& payload);

// A session id filled once, when the session has started, and read from any
// thread without a lock: a reader sees no id or the whole id.
class SessionIdCell {
 public:
  SessionIdCell() = default;
  SessionIdCell(const SessionIdCell&) = delete;
  SessionIdCell& operator=(const SessionIdCell&) = delete;
  ~SessionIdCell() { delete id_.load(std::memory_order_acquire); }

  // False, changing nothing, when the cell is filled already.
  bool fill(std::string id);
  // The id, or nullptr while the session has not started.
  const std::string* get() const { return id_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::string*> id_{nullptr};
};

// One message of an event channel: a JSON text, or raw bytes (which never hold an event).
using ChannelMessage = std::variant<std::string, cmd::Bytes>;

// The warnings a forwarder writes; each caller that forwards a turn's events names its own.
struct ForwardWarnings {
  std::string_view undecodable;
  std::string_view emit_failed;
};

inline constexpr ForwardWarnings kStartRoleTurnWarnings{
    "start_role_turn: failed to deserialize role-turn AgentEvent for emit",
    "start_role_turn: emit quillbark://role-turn-event failed"};
inline constexpr ForwardWarnings kRecoveryWarnings{
    "agent_send_message FIX-5 recovery: failed to deserialize AgentEvent for emit",
    "agent_send_message FIX-5 recovery: emit quillbark://role-turn-event failed"};

// The event channel of a role turn that has no front-end channel of its own.
// Its state is fixed when it is made, apart from the shared session-id cell;
// it may be called from several tasks at once and emits in the order of the
// calls of each sender.
class RoleTurnEventForwarder final : public cmd::ChannelSink {
 public:
  RoleTurnEventForwarder(std::string project_id, RoleId role_id,
                         std::shared_ptr<const SessionIdCell> session,
                         ForwardWarnings warnings = kStartRoleTurnWarnings);

  // Decodes the message as one event and emits it with the turn's project,
  // role and session. A message that does not decode, or an emit that fails,
  // is logged and dropped: the sender always sees success and the turn goes on.
  void forward_role_turn_event(const ChannelMessage& message) const;

  void send(std::string json) override { forward_role_turn_event(ChannelMessage(std::move(json))); }

 private:
  std::string project_id_;
  RoleId role_id_;
  std::shared_ptr<const SessionIdCell> session_;
  ForwardWarnings warnings_;
};

}  // namespace qb::events
