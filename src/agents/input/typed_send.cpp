/*
 * Frames the sending of a user text for the session observers: beforehand it builds what they are
 * asked about, and afterwards it lets their holds learn whether the session still runs a turn for
 * it.
 */
#include "agents/input/typed_send.h"

#include "log/log.h"

namespace qb::agents {

std::optional<OutgoingText> outgoing_text(const InputEnv& env, const std::string& session_id,
                                          const SendInputPayload& payload) {
  const auto* text = std::get_if<UserTextInput>(&payload.kind);
  if (!text) return std::nullopt;
  auto entry = env.agents ? env.agents->sessions->find(session_id) : nullptr;
  if (!entry) {
    QB_INFO("gsd", "session observers: text not shown (no session entry)",
            {"session_id", session_id});
    return std::nullopt;
  }
  // The first send of a chat repeats its opening message, which the session
  // start has already judged.
  if (!entry->shell || entry->first_prompt_pending->load()) return std::nullopt;
  // The project of the shell wins over the entry's own; both may be empty.
  return OutgoingText{
      .text = text->text,
      .project_path = entry->project_path,
      .session_id = session_id,
      .agent_id = entry->agent_id,
      .project_id = entry->shell_project_id ? entry->shell_project_id : entry->project_id};
}

void confirm_delivery(LiveSessions& sessions, const std::string& session_id, DeliveryHolds& holds) {
  // Looks the session up when called, so an end after the send counts. It holds references to the
  // arguments and must not outlive them.
  holds.delivered([&sessions, &session_id] {
    auto entry = sessions.find(session_id);
    return entry && !entry->turn_ended.load();
  });
}

}  // namespace qb::agents
