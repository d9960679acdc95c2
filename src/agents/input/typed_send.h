#pragma once
// A user text sent into a shell chat passes the session observers before it
// is delivered, so that one may take it as its own (the stage chain makes a
// typed stage command the project's current stage).
//
//   DeliveryHolds holds;
//   if (auto text = outgoing_text(env, session_id, payload)) {
//     auto admitted = co_await observers->before_delivery(std::move(*text));
//     if (!admitted) return admitted.error();   // the send is refused
//     holds = std::move(*admitted);
//   }
//   if (sent) confirm_delivery(*env.agents->sessions, session_id, holds);
//   // else dropping them takes back what the observers did

#include <optional>
#include <string>

#include "agents/input/send_message.h"
#include "agents/live_sessions.h"
#include "agents/session_observer.h"

namespace qb::agents {

// What the observers are asked about: none when the payload is no text or the
// session does not take part (no entry, not a shell chat, its first send).
std::optional<OutgoingText> outgoing_text(const InputEnv& env, const std::string& session_id,
                                          const SendInputPayload& payload);

// The text reached the session. A session that is gone or ended by then (a
// restart that failed, a chat that ended meanwhile) runs no turn for it, and
// the observers hear so.
void confirm_delivery(LiveSessions& sessions, const std::string& session_id, DeliveryHolds& holds);

}  // namespace qb::agents
