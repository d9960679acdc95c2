#pragma once
// What a session's turn reader notes of the events passing through it: the
// agent program's own conversation id, and each permission request or
// question put to the user, registered (with its gate) so that the answer
// finds its session and is delivered once.
//
//   note_session_event(*agents, session_id, *entry, event);   // per event, before it is sent on

#include <string>

#include "agents/agent_state.h"
#include "agents/live_sessions.h"
#include "core/events/agent_event.h"

namespace qb::agents {

// Deletes the pictures written for the session's prompts; failures are
// logged under `warning`.
void release_session_images(const LiveSession& entry, std::string_view warning);

void note_session_event(AgentState& agents, const std::string& session_id, const LiveSession& entry,
                        const events::AgentEvent& event);

}  // namespace qb::agents
