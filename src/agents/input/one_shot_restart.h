#pragma once
// A follow-up to a program that runs one prompt per process (Codex, Gemini,
// and the shell chats of Cursor and Copilot): the session starts again under
// its own id, resuming the program's conversation, with the text as its
// prompt. A start failure reaches the chat as its event, not as the send's.

#include <string>

#include "agents/input/delivery.h"
#include "util/rt/task.h"

namespace qb::agents::delivery {

// The restart of a session the registry still holds.
rt::Task<DeliveryResult> respawn_one_shot(InputEnv env, Target target, UserTextInput text);

// Whether a text to a session the registry no longer holds carries what its
// restart needs.
bool qualifies_for_recovery(const UserTextInput& text, bool engine_on);
// That restart, its events going out as role-turn events.
rt::Task<DeliveryResult> recovery_respawn(InputEnv env, std::string session_id, UserTextInput text);

}  // namespace qb::agents::delivery
