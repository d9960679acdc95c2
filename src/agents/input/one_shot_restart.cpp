/*
 * Continues a chat with a program that runs once per message, by starting it again with the new
 * text and the earlier conversation's id. respawn_one_shot takes the settings from the live entry
 * and reuses its channel; recovery_respawn serves a chat whose entry is gone, with settings from
 * the message and a new channel. Both build the prompt first, then start the session, then pass
 * any picture files to it or delete them. Once a channel is in use, a failed start is shown there
 * as an event and the delivery itself returns success.
 */
#include "agents/input/one_shot_restart.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agents/input/prompt_images.h"
#include "agents/session_end.h"
#include "agents/session_start.h"
#include "core/command/refusal.h"
#include "core/events/role_turn_event.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

namespace {

// The prompt of a one-shot program: the text, with Gemini's pictures as files.
Result<SavedPrompt> one_shot_prompt(const std::string& agent_id, const UserTextInput& text,
                                    const std::string& session_id) {
  // Refused outright, so the user learns that the pictures cannot go along instead of getting an
  // answer without them.
  if ((agent_id == "cursor" || agent_id == "copilot") && !text.images.empty())
    return std::unexpected(Error(ErrorKind::InvalidInput, ErrorCode::ShellAttachmentsUnsupported,
                                 agent_id + " shell chat takes text only"));
  if (agent_id == "gemini" && !text.images.empty()) {
    std::vector<PromptAttachment> attachments(text.images.begin(), text.images.end());
    return save_prompt_images(text.text, attachments, session_id);
  }
  // No files were written, so the later hand-over of pictures has nothing to do.
  return SavedPrompt{text.text, {}};
}

// The started session keeps its pictures until it ends; a start that failed
// leaves none behind.
void hand_images_to_session(const InputEnv& env, const std::string& session_id, bool started,
                            const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return;
  if (started) {
    // A session that started but has already left the live list cannot own the files, so control
    // falls through to the cleanup.
    if (auto entry = env.agents->sessions->find(session_id)) {
      // The file list is part of the entry's shared info, which is changed under this mutex.
      std::lock_guard lock(entry->info->mutex);
      for (const auto& file : files) entry->info->image_files.push_back(file.string());
      return;
    }
  }
  (void)cleanup_prompt_images(files);
}

// The folder registered for the project, never the path the message names.
rt::Task<Result<std::string>> registered_project_folder(InputEnv env, std::string project_id) {
  auto registry = db_of(env);
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  // The id is captured by value so that the query does not depend on this coroutine's locals.
  auto op = [project_id](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& conn) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT path FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // An unknown project is an error, not an empty path, so a session is not started in no
      // folder.
      if (!row) return fail(ErrorKind::NotFound, "no project " + project_id);
      return s.column_text(0);
    });
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

}  // namespace

rt::Task<DeliveryResult> respawn_one_shot(InputEnv env, Target target, UserTextInput text) {
  auto& entry = *target.entry;
  if (target.outbound) co_return refused(std::string(kOneShotOutboundText));
  if (target.first_send) co_return DeliveryResult{};
  // A second process on the same conversation while the first still runs
  // would write the program's conversation store from two sides.
  if (!entry.turn_ended.load()) co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
  auto prompt = one_shot_prompt(entry.agent_id, text, target.session_id);
  // Still before the channel is handed over, so a refused prompt leaves the chat open.
  if (!prompt) co_return refused(prompt.error());
  std::optional<std::string> resume;
  {
    std::lock_guard lock(entry.info->mutex);
    // Copied under the lock. When no id has been recorded it stays empty, and the start gets no
    // conversation to resume.
    resume = entry.info->cli_session_id;
  }
  SessionOpts opts;
  opts.args.project_path = entry.project_path;
  opts.args.model = entry.model;
  opts.args.initial_prompt = std::move(prompt->prompt);
  opts.args.resume_from_cli_session_id = resume;
  opts.args.project_id = entry.project_id;
  opts.args.role_id = entry.role_id;
  opts.args.bound_card_id = entry.bound_card_id;
  // Set for a shell session alone; other sessions pass no roster project even if the entry holds
  // one.
  opts.args.roster_project_id = entry.shell ? entry.shell_project_id : std::nullopt;
  opts.args.effort = entry.effort;
  opts.args.permission_level = entry.permission_level;
  if (entry.shell) opts.args.plan_only = entry.plan_only;
  // The same id is used again, so the new process belongs to the chat the user already sees.
  opts.session_id = target.session_id;
  opts.follow_up = true;
  // The restarted session goes on on this chat's channel and ends it; once
  // the channel carried its end the chat is closed, and the text is not sent.
  if (!entry.channel_end.hand_over()) {
    hand_images_to_session(env, target.session_id, false, prompt->files);
    co_return refused(ErrorCode::SessionEnded, kSessionEndedText);
  }
  SessionStartEnv start_env{.app = env.app, .agent_state = env.agents};
  auto started = co_await start_agent_session_inner(
      std::move(start_env), entry.agent_id, std::move(opts), false, entry.shell, entry.channel);
  // The prompt text was moved out above, but the file list is still intact.
  hand_images_to_session(env, target.session_id, started.has_value(), prompt->files);
  if (!started) {
    // The chat's event shows the refusal as a command reply would.
    send_start_failure(entry.channel, target.session_id, cmd::refusal_text(started.error()));
  }
  co_return DeliveryResult{};
}

// For example, "codex" with a path and a project id qualifies whether the engine is on or off,
// "cursor" qualifies only while it is off, and an agent not named here does not qualify.
bool qualifies_for_recovery(const UserTextInput& text, bool engine_on) {
  // All three must be present before the lines below may read them; an empty path or project id is
  // then turned down through filled.
  if (!text.recovery_agent_id || !text.recovery_project_path || !text.recovery_project_id)
    return false;
  const auto& agent = *text.recovery_agent_id;
  const bool filled = !text.recovery_project_path->empty() && !text.recovery_project_id->empty();
  if (agent == "codex" || agent == "gemini") return filled;
  if (agent == "cursor" || agent == "copilot") return filled && !engine_on;
  return false;
}

// Reads the recovery agent, project id and path without checking them, so call it after
// qualifies_for_recovery returned true for the same text.
rt::Task<DeliveryResult> recovery_respawn(InputEnv env, std::string session_id,
                                          UserTextInput text) {
  const std::string agent = *text.recovery_agent_id;
  const std::string project_id = *text.recovery_project_id;
  auto prompt = one_shot_prompt(agent, text, session_id);
  if (!prompt) co_return refused(prompt.error());
  auto cell = std::make_shared<events::SessionIdCell>();
  // The id is known already, so the cell is filled before the forwarder gets it.
  cell->fill(session_id);
  auto forwarder = std::make_shared<events::RoleTurnEventForwarder>(
      project_id, RoleId::custom("agent"), cell, events::kRecoveryWarnings);
  // There is no live entry to take a channel from, so a new one is built around the forwarder.
  std::optional<cmd::Channel> sink(std::in_place, 0, without_session_end(forwarder));
  QB_INFO(kTarget, "agent_send_message FIX-5: evicted-entry follow-up -> resume-respawn",
          {"session_id", session_id}, {"agent", agent},
          {"has_resume_id", text.recovery_resume_from_cli_session_id.has_value()});
  auto folder = co_await registered_project_folder(env, project_id);
  if (!folder) {
    // The start is not reached, so the pictures saved for it are deleted here.
    hand_images_to_session(env, session_id, false, prompt->files);
    std::string message = "the project of this chat could not be read: " + folder.error().message();
    send_start_failure(sink, session_id, std::move(message));
    co_return DeliveryResult{};
  }
  // The path in the message is compared for this warning and not used to start anything; a
  // mismatch does not stop the recovery.
  if (*folder != *text.recovery_project_path)
    QB_WARN(kTarget,
            "agent_send_message FIX-5 recovery: the message named another folder than the "
            "project's; using the project's own",
            {"session_id", session_id}, {"project_id", project_id});
  SessionOpts opts;
  opts.args.project_path = std::move(*folder);
  opts.args.model = text.recovery_model;
  opts.args.initial_prompt = std::move(prompt->prompt);
  // May be empty, in which case the start gets no conversation to resume.
  opts.args.resume_from_cli_session_id = text.recovery_resume_from_cli_session_id;
  opts.args.project_id = project_id;
  opts.args.effort = text.recovery_effort;
  opts.args.plan_only = text.recovery_plan_only;
  opts.session_id = session_id;
  opts.follow_up = true;
  SessionStartEnv start_env{.app = env.app, .agent_state = env.agents};
  auto started = co_await start_agent_session_inner(std::move(start_env), agent, std::move(opts),
                                                    false, std::nullopt, sink);
  // Runs for both outcomes: a started session takes over the files, a failed start has them
  // deleted.
  hand_images_to_session(env, session_id, started.has_value(), prompt->files);
  if (!started) {
    // The chat's event shows the refusal as a command reply would.
    send_start_failure(sink, session_id, cmd::refusal_text(started.error()));
  }
  co_return DeliveryResult{};
}

}  // namespace qb::agents::delivery
