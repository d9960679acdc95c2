/*
 * Recognises a gsd command typed into a session's chat and gathers what its send needs from the
 * session entry; after the text is delivered, confirms the admission and ends the stage's session
 * if no turn is left running.
 */
#include "commands/agents/input/typed_send.h"

#include <fmt/format.h>

#include "commands/gsd/chain/registry.h"
#include "commands/gsd/chain/typed_stage.h"
#include "log/log.h"

namespace qb::agents {

namespace {
constexpr std::string_view kTarget = "gsd";
}  // namespace

std::optional<TypedSendRequest> typed_send_request(const InputEnv& env,
                                                   const std::string& session_id,
                                                   const SendInputPayload& payload) {
  const auto* text = std::get_if<UserTextInput>(&payload.kind);
  if (!text) return std::nullopt;
  // Parsed before the session lookup, so ordinary text leaves here without the log line below.
  auto command = gsd::gsd_parse_typed_command(text->text);
  if (!command) return std::nullopt;
  auto entry = env.agents ? env.agents->sessions->find(session_id) : nullptr;
  if (!entry) {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (session_id={}, reason=no "
                                 "session entry)",
                                 session_id));
    return std::nullopt;
  }
  // The first send of a chat repeats its opening message, which the session
  // start has already seen.
  if (!entry->shell || entry->first_prompt_pending->load()) return std::nullopt;
  // The shell's project id wins; the entry's own is used only when that is unset.
  return TypedSendRequest{std::move(*command), entry->project_path, entry->agent_id,
                          entry->shell_project_id ? entry->shell_project_id : entry->project_id};
}

void confirm_typed_delivery(const std::shared_ptr<const ManagedState>& app, LiveSessions& sessions,
                            const std::string& session_id, gsd::TypedStageAdmission& typed) {
  typed.delivered();
  if (!typed.stage_id()) return;
  auto entry = sessions.find(session_id);
  // A turn still running keeps the stage open. If the entry is gone or its turn has already ended,
  // the stage's session is ended here.
  if (entry && !entry->turn_ended.load()) return;
  if (auto chains = app ? app->get<gsd::ChainRegistry>() : nullptr)
    gsd::end_typed_stage_session(chains, session_id, false);
}

}  // namespace qb::agents
