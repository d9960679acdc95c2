/*
 * Chooses how a user text reaches its session from the agent id: written to a running claude,
 * given to a restarted one-shot program, or refused with a text for the user.
 */
#include "agents/input/user_text_delivery.h"

#include <utility>

#include "agents/input/live_stdin_delivery.h"
#include "agents/input/one_shot_restart.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

rt::Task<DeliveryResult> deliver_user_text(InputEnv env, Target target, UserTextInput text) {
  const std::string& agent = target.entry->agent_id;
  if (agent == "claude") co_return co_await deliver_claude_text(env, target, std::move(text));
  // Cursor and copilot restart only in a shell session; otherwise they fall through to the last
  // refusal.
  if (agent == "codex" || agent == "gemini" ||
      ((agent == "cursor" || agent == "copilot") && target.entry->shell))
    co_return co_await respawn_one_shot(env, target, std::move(text));
  if (agent == "muse") {
    // A first send reports success with nothing delivered here; later ones are refused.
    if (target.first_send) co_return DeliveryResult{};
    co_return refused(
        "Muse Code answers one prompt per conversation in this build. Start a new conversation "
        "to ask again. Follow-up turns need the muse CLI session log kept on disk, which "
        "Quillbark does not turn on yet.");
  }
  co_return refused("agent '" + agent +
                    "' is not wired for userText (claude=live stdin; codex/gemini=resume "
                    "re-spawn; muse=turn-one echo only)");
}

}  // namespace qb::agents::delivery
