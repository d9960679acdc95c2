#pragma once
// A user text whose first line is a GSD stage command, sent into a shell
// chat, becomes the project's current stage before it is delivered, so that
// the stage chain follows the turn it starts.
//
//   gsd::TypedStageAdmission typed;
//   if (auto request = typed_send_request(env, session_id, payload)) {
//     auto admitted = co_await gsd::admit_gsd_typed_stage(env.app, ...request);
//     if (!admitted) return admitted.error();   // the send is refused
//     typed = std::move(*admitted);
//   }
//   if (sent) confirm_typed_delivery(env.app, *env.agents->sessions, session_id, typed);
//   // else dropping it withdraws the stage

#include <optional>
#include <string>

#include "commands/agents/input/send_message.h"
#include "commands/agents/live_sessions.h"
#include "commands/gsd/chain/typed_stage.h"
#include "commands/gsd/router/stage_command.h"
#include "core/managed_state.h"

namespace qb::agents {

struct TypedSendRequest {
  gsd::GsdCommand command;
  std::string project_path;
  std::string agent_id;
  std::optional<std::string> project_id;
};

// What to register for the payload: none when it is no typed command or the
// session does not take part (no entry, not a shell chat, its first send).
std::optional<TypedSendRequest> typed_send_request(const InputEnv& env,
                                                   const std::string& session_id,
                                                   const SendInputPayload& payload);

// The text reached the session: the typed stage, if one was registered, is
// confirmed. A session that is gone or ended by then (a restart that failed,
// a chat that ended meanwhile) runs no turn for it, so the stage ends here as
// that session's end would have ended it.
void confirm_typed_delivery(const std::shared_ptr<const ManagedState>& app, LiveSessions& sessions,
                            const std::string& session_id, gsd::TypedStageAdmission& typed);

}  // namespace qb::agents
