#include "agents/input/send_message.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "agents/acp/permission_gate.h"
#include "agents/claude_stdin.h"
#include "agents/input/hop_release.h"
#include "agents/input/prompt_images.h"
#include "agents/input/raised_prompts.h"
#include "agents/input/typed_send.h"
#include "agents/session_end.h"
#include "agents/session_handoff.h"
#include "agents/session_settings.h"
#include "agents/session_start.h"
#include "board/course_store.h"
#include "board/seat_refusal_park.h"
#include "core/command/refusal.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "core/events/role_turn_event.h"
#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace bj = boost::json;
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::send_message";
constexpr std::string_view kShellDenied = "Denied by user.";

DeliveryResult refused(std::string text) {
  return std::unexpected(DeliveryError{std::move(text), false});
}
DeliveryResult refused(ErrorCode code, std::string_view sentence) {
  return std::unexpected(DeliveryError{std::string(sentence), false, code});
}
DeliveryResult refused(const Error& error) {
  return std::unexpected(DeliveryError{error.message(), false, error.code()});
}
DeliveryResult failed_after_handover(std::string text) {
  return std::unexpected(DeliveryError{std::move(text), true});
}

std::shared_ptr<const ManagedState> shared_state(const cmd::AppHandle& app) {
  auto holder = std::make_shared<cmd::AppHandle>(app);
  return std::shared_ptr<const ManagedState>(holder, &holder->state());
}

std::shared_ptr<const db::PoolRegistry> db_of(const InputEnv& env) {
  return env.app ? env.app->get<db::PoolRegistry>() : nullptr;
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string sha256_prefix(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < 12; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, 12);
}

bool session_live(const InputEnv& env, std::string_view session_id) {
  return env.agents->sessions->find(session_id) != nullptr;
}

std::string ended_before_answer(std::string_view error) {
  return "session ended before your answer could be delivered (" + std::string(error) + ")";
}

// One line to the session's standard input, under its lock.
rt::Task<Result<void>> write_session_line(std::shared_ptr<SessionStdin> input, std::string line) {
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open())
    co_return fail(ErrorKind::Unavailable, std::string(kStdinClosedText));
  co_return co_await write_claude_stdin_line(input->pipe, std::move(line));
}

bool is_closed(const Error& error) {
  return error.message() == kStdinClosedText;
}

acp::ClaudeInputLookup claude_input_lookup(std::shared_ptr<LiveSessions> sessions) {
  return [sessions](std::string_view id) -> std::optional<acp::ClaudeLineWriter> {
    auto entry = sessions->find(id);
    if (!entry) return std::nullopt;
    auto input = entry->input;
    return acp::ClaudeLineWriter(
        [input](std::string line) { return write_session_line(input, std::move(line)); });
  };
}

// Claude's question tool takes a text per question: a list of chosen labels
// is handed over as one text, the labels joined with ",".
bj::value claude_answer_input(const bj::value& updated) {
  if (!updated.is_object()) return updated;
  bj::value out = updated;
  auto* answers = out.as_object().if_contains("answers");
  if (answers == nullptr || !answers->is_object()) return out;
  for (auto& member : answers->as_object()) {
    if (!member.value().is_array()) continue;
    std::string joined;
    bool first = true;
    for (const auto& item : member.value().as_array()) {
      if (!item.is_string()) continue;
      if (!first) joined.push_back(',');
      joined += std::string(item.as_string());
      first = false;
    }
    member.value() = bj::string(joined);
  }
  return out;
}

// --- the card of a session whose prompt was settled ---------------------------

std::optional<std::string> session_project(const LiveSession& entry) {
  return entry.shell_project_id ? entry.shell_project_id : entry.project_id;
}

// A card that waited on the user goes back to work; a done card is never touched.
rt::Task<void> release_card_after_allow(InputEnv env, std::optional<std::string> project_id,
                                        std::optional<std::string> card_id) {
  if (!project_id || !card_id) {
    QB_DEBUG(kTarget,
             "un-await-at-settle: no role/project card to flip (single-agent turn or lost "
             "snapshot)",
             {"has_project", project_id.has_value()}, {"has_card", card_id.has_value()});
    co_return;
  }
  auto registry = db_of(env);
  if (!registry) co_return;
  const std::string card = *card_id;
  auto step = course::board_step("permission gate cleared", [card](course::Board& board) {
    std::vector<std::string> changed;
    auto* found = course::find_card(board, card);
    if (found == nullptr || found->status == "done" || found->status == "doing") return changed;
    found->status = "doing";
    found->other.erase("blockedReason");
    found->other.erase("blockedSource");
    changed.push_back(card);
    return changed;
  });
  course::BoardWriter writer{
      .name = "permission gate cleared", .skipping = "release", .card_id = card};
  std::string project = *project_id;
  (void)co_await course::run_board_writer(registry, std::move(project), std::move(writer),
                                          std::move(step));
}

rt::Task<void> flip_card_declined(InputEnv env, std::string project_id, std::string card_id) {
  auto registry = db_of(env);
  if (!registry) co_return;
  auto read = co_await course::read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "decline blocked-flip: course read failed; skipping (deny still settled)",
            {"project_id", project_id}, {"card_id", card_id}, {"error", read.error().message()});
    co_return;
  }
  const std::string card = card_id;
  course::BoardStep step =
      [card](std::string_view text) -> Result<std::optional<course::BoardEdit>> {
    ASSIGN_OR_RETURN(auto flipped, course::flip_card_to_blocked(text, card, "Command declined",
                                                                {{"blockedSource", "decline"}}));
    if (!flipped.second) return std::optional<course::BoardEdit>{};
    course::BoardEdit edit{std::move(flipped.first), {card}};
    return std::optional<course::BoardEdit>(std::move(edit));
  };
  course::BoardWriter writer{
      .name = "decline blocked-flip", .skipping = "flip", .card_id = card_id};
  (void)co_await course::run_board_writer(registry, project_id, std::move(writer), std::move(step));
}

// --- user text ------------------------------------------------------------------

struct Target {
  std::string session_id;
  std::shared_ptr<LiveSession> entry;
  bool first_send = false;
};

rt::Task<void> cancel_turn_detached(std::shared_ptr<AgentState> agents, std::string session_id) {
  (void)co_await cancel_role_turn(std::move(agents), std::move(session_id));
}

rt::Task<DeliveryResult> deliver_claude_text(InputEnv env, Target target, UserTextInput text) {
  auto& entry = *target.entry;
  bool expected = false;
  if (!entry.busy->compare_exchange_strong(expected, true))
    co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
  const auto label = first_line_label(text.text);
  std::optional<std::string> checkpoint_project = session_project(entry);
  std::filesystem::path folder = entry.project_path;
  std::string turn_label = label.value_or("");
  auto made = co_await time_machine::checkpoint_before_turn(
      std::move(checkpoint_project), std::move(folder), target.session_id, std::move(turn_label));
  if (!made) {
    entry.busy->store(false);
    co_return refused(made.error());
  }
  std::vector<ClaudeImageBlock> images;
  for (auto& image : text.images)
    images.push_back(ClaudeImageBlock{std::move(image.media_type), std::move(image.data)});
  auto line = claude_stdin_line(user_message(std::move(text.text), std::move(images)));
  auto written = co_await write_session_line(entry.input, std::move(line));
  if (written) co_return DeliveryResult{};
  const std::string error = written.error().message();
  if (is_closed(written.error())) {
    entry.busy->store(false);
    if (!session_live(env, target.session_id)) co_return refused(ended_before_answer(error));
    co_return refused(error);
  }
  // The message may have reached the agent in part: its turn is ended rather
  // than left waiting on a line that never completes.
  rt::spawn_detached("cancel role turn after a failed write",
                     cancel_turn_detached(env.agents, target.session_id));
  if (!session_live(env, target.session_id))
    co_return failed_after_handover(ended_before_answer(error));
  co_return failed_after_handover(error);
}

// The prompt of a one-shot program: the text, with Gemini's pictures as files.
Result<SavedPrompt> one_shot_prompt(const std::string& agent_id, const UserTextInput& text,
                                    const std::string& session_id) {
  if ((agent_id == "cursor" || agent_id == "copilot") && !text.images.empty())
    return std::unexpected(Error(ErrorKind::InvalidInput, ErrorCode::ShellAttachmentsUnsupported,
                                 agent_id + " shell chat takes text only"));
  if (agent_id == "gemini" && !text.images.empty()) {
    std::vector<PromptAttachment> attachments(text.images.begin(), text.images.end());
    return save_prompt_images(text.text, attachments, session_id);
  }
  return SavedPrompt{text.text, {}};
}

// The started session keeps its pictures until it ends; a start that failed
// leaves none behind.
void hand_images_to_session(const InputEnv& env, const std::string& session_id, bool started,
                            const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return;
  if (started) {
    if (auto entry = env.agents->sessions->find(session_id)) {
      std::lock_guard lock(entry->info->mutex);
      for (const auto& file : files) entry->info->image_files.push_back(file.string());
      return;
    }
  }
  (void)cleanup_prompt_images(files);
}

rt::Task<DeliveryResult> respawn_one_shot(InputEnv env, Target target, UserTextInput text) {
  auto& entry = *target.entry;
  if (target.first_send) co_return DeliveryResult{};
  // A second process on the same conversation while the first still runs
  // would write the program's conversation store from two sides.
  if (!entry.turn_ended.load()) co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
  auto prompt = one_shot_prompt(entry.agent_id, text, target.session_id);
  if (!prompt) co_return refused(prompt.error());
  std::optional<std::string> resume;
  {
    std::lock_guard lock(entry.info->mutex);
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
  opts.args.roster_project_id = entry.shell ? entry.shell_project_id : std::nullopt;
  opts.args.effort = entry.effort;
  opts.args.permission_level = entry.permission_level;
  if (entry.shell) opts.args.plan_only = entry.plan_only;
  opts.session_id = target.session_id;
  opts.follow_up = true;
  SessionStartEnv start_env{.app = env.app, .agent_state = env.agents};
  auto started = co_await start_agent_session_inner(
      std::move(start_env), entry.agent_id, std::move(opts), false, entry.shell, entry.channel);
  hand_images_to_session(env, target.session_id, started.has_value(), prompt->files);
  if (!started) {
    // The chat's event shows the refusal as a command reply would.
    send_start_failure(entry.channel, target.session_id, cmd::refusal_text(started.error()));
  }
  co_return DeliveryResult{};
}

bool qualifies_for_recovery(const UserTextInput& text, bool engine_on) {
  if (!text.recovery_agent_id || !text.recovery_project_path || !text.recovery_project_id)
    return false;
  const auto& agent = *text.recovery_agent_id;
  const bool filled = !text.recovery_project_path->empty() && !text.recovery_project_id->empty();
  if (agent == "codex" || agent == "gemini") return filled;
  if (agent == "cursor" || agent == "copilot") return filled && !engine_on;
  return false;
}

// The folder registered for the project, never the path the message names.
rt::Task<Result<std::string>> registered_project_folder(InputEnv env, std::string project_id) {
  auto registry = db_of(env);
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto op = [project_id](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& conn) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT path FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return fail(ErrorKind::NotFound, "no project " + project_id);
      return s.column_text(0);
    });
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<DeliveryResult> recovery_respawn(InputEnv env, std::string session_id,
                                          UserTextInput text) {
  const std::string agent = *text.recovery_agent_id;
  const std::string project_id = *text.recovery_project_id;
  auto prompt = one_shot_prompt(agent, text, session_id);
  if (!prompt) co_return refused(prompt.error());
  auto cell = std::make_shared<events::SessionIdCell>();
  cell->fill(session_id);
  auto forwarder = std::make_shared<events::RoleTurnEventForwarder>(
      project_id, RoleId::custom("agent"), cell, events::kRecoveryWarnings);
  std::optional<cmd::Channel> sink(std::in_place, 0, without_session_end(forwarder));
  QB_INFO(kTarget, "agent_send_message FIX-5: evicted-entry follow-up -> resume-respawn",
          {"session_id", session_id}, {"agent", agent},
          {"has_resume_id", text.recovery_resume_from_cli_session_id.has_value()});
  auto folder = co_await registered_project_folder(env, project_id);
  if (!folder) {
    hand_images_to_session(env, session_id, false, prompt->files);
    std::string message = "the project of this chat could not be read: " + folder.error().message();
    send_start_failure(sink, session_id, std::move(message));
    co_return DeliveryResult{};
  }
  if (*folder != *text.recovery_project_path)
    QB_WARN(kTarget,
            "agent_send_message FIX-5 recovery: the message named another folder than the "
            "project's; using the project's own",
            {"session_id", session_id}, {"project_id", project_id});
  SessionOpts opts;
  opts.args.project_path = std::move(*folder);
  opts.args.model = text.recovery_model;
  opts.args.initial_prompt = std::move(prompt->prompt);
  opts.args.resume_from_cli_session_id = text.recovery_resume_from_cli_session_id;
  opts.args.project_id = project_id;
  opts.args.effort = text.recovery_effort;
  opts.args.plan_only = text.recovery_plan_only;
  opts.session_id = session_id;
  opts.follow_up = true;
  SessionStartEnv start_env{.app = env.app, .agent_state = env.agents};
  auto started = co_await start_agent_session_inner(std::move(start_env), agent, std::move(opts),
                                                    false, std::nullopt, sink);
  hand_images_to_session(env, session_id, started.has_value(), prompt->files);
  if (!started) {
    // The chat's event shows the refusal as a command reply would.
    send_start_failure(sink, session_id, cmd::refusal_text(started.error()));
  }
  co_return DeliveryResult{};
}

rt::Task<DeliveryResult> deliver_user_text(InputEnv env, Target target, UserTextInput text) {
  const std::string& agent = target.entry->agent_id;
  if (agent == "claude") co_return co_await deliver_claude_text(env, target, std::move(text));
  if (agent == "codex" || agent == "gemini" ||
      ((agent == "cursor" || agent == "copilot") && target.entry->shell))
    co_return co_await respawn_one_shot(env, target, std::move(text));
  if (agent == "muse") {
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

// --- decisions and answers in agent sessions -------------------------------------

// Settles the prompt: out of the registry, its project's outstanding set and
// the pending gates, and into the settled list. False when it was not pending
// but was settled already (a repeated answer).
struct Settled {
  bool repeat = false;
  std::optional<json::Value> remembered;
};

Settled settle_prompt(PromptRegistry& registry, const std::string& tool_use_id) {
  Settled out;
  {
    // Taking the prompt and marking it settled is one step: a second answer
    // racing this one must find it settled, never neither pending nor settled.
    std::lock_guard lock(registry.pending_mutex);
    auto it = registry.pending.find(tool_use_id);
    if (it == registry.pending.end() && registry.settled.contains(tool_use_id)) {
      out.repeat = true;
      return out;
    }
    if (it != registry.pending.end()) registry.pending.erase(it);
    registry.settled.add(tool_use_id);
  }
  out.remembered = take_remembered_input(registry, tool_use_id);
  (void)settle_outstanding(registry, tool_use_id);
  clear_pending_gates(registry, {tool_use_id});
  return out;
}

rt::Task<DeliveryResult> deliver_agent_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision) {
  const bool allow = decision.decision == "allow_once" || decision.decision == "allow_always";
  if (!allow && decision.decision != "deny")
    co_return refused("unknown permission decision: " + decision.decision);
  auto settled = settle_prompt(env.agents->prompts, decision.tool_use_id);
  if (settled.repeat) {
    QB_INFO(kTarget,
            "agent_send_message: duplicate decision for an already-settled prompt -- benign "
            "no-op",
            {"session_id", target.session_id}, {"tool_use_id", decision.tool_use_id});
    co_return DeliveryResult{};
  }
  acp::SettledPermission answer;
  if (allow) {
    std::optional<json::Value> input = decision.updated_input;
    if (!input) input = std::move(settled.remembered);
    answer = acp::SettledAllow{decision.request_id, decision.tool_use_id, std::move(input),
                               decision.decision == "allow_always"};
  } else {
    answer = acp::SettledDeny{decision.request_id, decision.tool_use_id,
                              decision.message.value_or(std::string(kDeniedDefaultMessage))};
  }
  acp::ClaudeInputLookup lookup = claude_input_lookup(env.agents->sessions);
  auto delivered = co_await acp::deliver_settled_permission(env.agents, target.session_id,
                                                            std::move(answer), std::move(lookup));
  if (!delivered) {
    if (!is_closed(delivered.error())) co_return failed_after_handover(delivered.error().message());
  }
  if (!delivered || *delivered == acp::Delivery::NotDelivered) {
    const std::string closed(kStdinClosedText);
    if (!session_live(env, target.session_id)) co_return refused(ended_before_answer(closed));
    co_return refused(closed);
  }
  const auto project = session_project(*target.entry);
  if (allow) {
    co_await release_card_after_allow(env, project, target.entry->bound_card_id);
  } else if (project && target.entry->bound_card_id) {
    co_await flip_card_declined(env, *project, *target.entry->bound_card_id);
  }
  co_return DeliveryResult{};
}

rt::Task<DeliveryResult> write_answer(InputEnv env, Target target, AskUserAnswerInput answer) {
  auto line = claude_stdin_line(claude_stdin::ControlResponseAskUserAnswer{
      answer.request_id, claude_answer_input(answer.updated_input)});
  auto written = co_await write_session_line(target.entry->input, std::move(line));
  if (written) co_return DeliveryResult{};
  if (is_closed(written.error())) {
    if (!session_live(env, target.session_id))
      co_return refused(ended_before_answer(written.error().message()));
    co_return refused(written.error().message());
  }
  co_return failed_after_handover(written.error().message());
}

rt::Task<DeliveryResult> deliver_agent_answer(InputEnv env, Target target,
                                              AskUserAnswerInput answer) {
  if (answer.auto_answer)
    co_return refused(
        "auto answer refused: only a shell GSD stage question can be answered automatically");
  auto settled = settle_prompt(env.agents->prompts, answer.tool_use_id);
  if (settled.repeat) {
    QB_INFO(kTarget,
            "agent_send_message: duplicate answer for an already-settled prompt -- benign no-op",
            {"session_id", target.session_id}, {"tool_use_id", answer.tool_use_id});
    co_return DeliveryResult{};
  }
  auto written = co_await write_answer(env, target, answer);
  if (!written) co_return written;
  std::optional<std::string> project = session_project(*target.entry);
  co_await release_card_after_allow(env, std::move(project), target.entry->bound_card_id);
  co_return DeliveryResult{};
}

// --- shell sessions ----------------------------------------------------------

// After a failed delivery: the request goes back while the session lives.
DeliveryResult deliver_shell_answer(InputEnv env, const std::string& session_id,
                                    const std::string& tool_use_id, ShellRequest request,
                                    std::string error) {
  if (session_live(env, session_id)) {
    put_back_shell_request(env.agents->prompts, tool_use_id, std::move(request));
    return refused(std::move(error));
  }
  return refused(ended_before_answer(error));
}

void finish_shell_prompt(PromptRegistry& registry, const std::string& tool_use_id) {
  (void)take_remembered_input(registry, tool_use_id);
  remove_pending_prompt(registry, tool_use_id);
  (void)settle_outstanding(registry, tool_use_id);
  registry.settled.add(tool_use_id);
  clear_pending_gates(registry, {tool_use_id});
}

bj::value null_or(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value();
}

rt::Task<DeliveryResult> refuse_auto_answer(InputEnv env, Target target,
                                            AskUserAnswerInput answer) {
  const auto project = target.entry->shell_project_id;
  auto level =
      co_await resolve_session_permission_level(env.app, project, target.entry->project_path);
  if (level != "autonomous") {
    decision_trace::record_decision_trace(
        "gsd_ask_auto_refused_at_delivery",
        bj::object{
            {"project_id", null_or(project)}, {"session_id", target.session_id}, {"level", level}});
    co_return refused("auto answer refused: the project is no longer Autonomous");
  }
  // Only a current GSD stage question may be answered by the studio; no
  // stage chain runs questions in this build, so none qualifies.
  (void)answer;
  decision_trace::record_decision_trace("gsd_ask_auto_refused_at_delivery",
                                        bj::object{{"project_id", null_or(project)},
                                                   {"session_id", target.session_id},
                                                   {"reason", "not_a_current_gsd_stage_question"}});
  co_return refused("auto answer refused: the question is not a current GSD stage question");
}

rt::Task<DeliveryResult> deliver_shell_decision(InputEnv env, Target target,
                                                PermissionDecisionInput decision) {
  bool allow = false;
  if (decision.decision == "allow_once") {
    allow = true;
  } else if (decision.decision == "allow_always") {
    co_return refused(
        "allow_always is not available in a shell session: Quillbark stores no permission "
        "rules");
  } else if (decision.decision != "deny") {
    co_return refused("unknown permission decision: " + decision.decision);
  }
  auto& registry = env.agents->prompts;
  auto taken = take_shell_pending_request(registry, target.session_id, decision.tool_use_id,
                                          decision.request_id, ShellRequestKind::Permission);
  if (!taken) co_return refused(taken.error().message());
  const auto project = target.entry->shell_project_id;
  decision_trace::record_decision_trace("shell-permission-answered",
                                        bj::object{{"project_id", null_or(project)},
                                                   {"session_id", target.session_id},
                                                   {"request_id", decision.request_id},
                                                   {"tool_use_id", decision.tool_use_id},
                                                   {"tool", taken->tool},
                                                   {"decision", allow ? "allow" : "deny"}});
  acp::SettledPermission answer;
  if (allow) {
    std::optional<json::Value> input = decision.updated_input;
    if (!input) {
      std::lock_guard lock(registry.inputs_mutex);
      if (auto it = registry.inputs.find(decision.tool_use_id); it != registry.inputs.end())
        input = it->second;
    }
    answer = acp::SettledAllow{decision.request_id, decision.tool_use_id, std::move(input), false};
  } else {
    answer = acp::SettledDeny{decision.request_id, decision.tool_use_id, std::string(kShellDenied)};
  }
  acp::ClaudeInputLookup lookup = claude_input_lookup(env.agents->sessions);
  auto delivered = co_await acp::deliver_settled_permission(env.agents, target.session_id,
                                                            std::move(answer), std::move(lookup));
  if (!delivered && !is_closed(delivered.error())) {
    put_back_shell_request(registry, decision.tool_use_id, std::move(*taken));
    co_return failed_after_handover(delivered.error().message());
  }
  if (!delivered || *delivered == acp::Delivery::NotDelivered)
    co_return deliver_shell_answer(env, target.session_id, decision.tool_use_id, std::move(*taken),
                                   std::string(kStdinClosedText));
  finish_shell_prompt(registry, decision.tool_use_id);
  co_return DeliveryResult{};
}

rt::Task<DeliveryResult> deliver_shell_question(InputEnv env, Target target,
                                                AskUserAnswerInput answer) {
  if (answer.auto_answer) co_return co_await refuse_auto_answer(env, target, answer);
  auto& registry = env.agents->prompts;
  auto taken = take_shell_pending_request(registry, target.session_id, answer.tool_use_id,
                                          answer.request_id, ShellRequestKind::Question);
  if (!taken) co_return refused(taken.error().message());
  auto written = co_await write_answer(env, target, answer);
  if (!written) {
    if (written.error().delivered) co_return written;
    co_return deliver_shell_answer(env, target.session_id, answer.tool_use_id, std::move(*taken),
                                   written.error().text);
  }
  finish_shell_prompt(registry, answer.tool_use_id);
  co_return DeliveryResult{};
}

// --- resolution ------------------------------------------------------------------

const std::string* payload_tool_use_id(const SendInputPayload& payload) {
  if (const auto* d = std::get_if<PermissionDecisionInput>(&payload.kind)) return &d->tool_use_id;
  if (const auto* a = std::get_if<AskUserAnswerInput>(&payload.kind)) return &a->tool_use_id;
  return nullptr;
}

}  // namespace

std::optional<std::string> first_line_label(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (!line.empty()) {
      std::string out;
      std::size_t chars = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
          if (chars == 120) break;
          ++chars;
        }
        out.push_back(line[i]);
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string_view user_send_reason(const DeliveryError& error) {
  switch (error.code) {
    case ErrorCode::None:
      return "other";
    case ErrorCode::TurnInFlight:
    case ErrorCode::SessionRetired:
    case ErrorCode::SessionEnded:
    case ErrorCode::EngineOff:
      return to_string(error.code);
    default:
      return "quillbark";
  }
}

RetireOutcome retire_session_if_idle(AgentState& agents, const std::string& session_id) {
  auto& sessions = *agents.sessions;
  auto entry = sessions.find(session_id);
  if (!entry) return RetireOutcome::Absent;
  auto removed = sessions.remove_if([&](const LiveSession& candidate) {
    if (&candidate != entry.get()) return false;
    const bool in_flight =
        candidate.busy->load() || (candidate.bound_card_id && !candidate.turn_ended.load());
    return !in_flight && !sessions.retired(session_id);
  });
  if (removed.empty()) return RetireOutcome::PresentNotRetired;
  entry->cancel->set();
  sessions.mark_retired(session_id);
  release_session_images(*entry, "engine mode: retired session image cleanup had errors");
  return RetireOutcome::RetiredNow;
}

rt::Task<DeliveryResult> deliver_session_input(InputEnv env, std::string session_id,
                                               SendInputPayload payload) {
  auto gate = env.app ? env.app->get<EngineGate>() : nullptr;
  const bool is_text = std::holds_alternative<UserTextInput>(payload.kind);
  std::optional<EngineTicket> ticket;
  if (is_text && gate) ticket.emplace(co_await engine_gate_lock(gate));
  const bool engine_on = !gate || gate->engine_enabled.load(std::memory_order_acquire);
  auto& sessions = *env.agents->sessions;

  if (is_text) {
    auto entry = sessions.find(session_id);
    if (!entry && sessions.retired(session_id))
      co_return refused(ErrorCode::SessionRetired, kSessionRetiredText);
    if (entry) {
      if (!engine_on && entry->bound_card_id)
        co_return refused(ErrorCode::EngineOff, kEngineOffDeliveryText);
      const bool engine_mode = engine_on || entry->bound_card_id.has_value();
      if (entry->shell == engine_mode) {
        if (retire_session_if_idle(*env.agents, session_id) == RetireOutcome::RetiredNow)
          co_return refused(ErrorCode::SessionRetired, kSessionRetiredText);
        co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
      }
    } else {
      auto& text = std::get<UserTextInput>(payload.kind);
      if (qualifies_for_recovery(text, engine_on))
        co_return co_await recovery_respawn(env, session_id, std::move(text));
    }
  }

  std::string target_id = session_id;
  if (const auto* tool_use_id = payload_tool_use_id(payload)) {
    if (auto owner = pending_prompt_lookup(env.agents->prompts, *tool_use_id);
        owner && *owner != session_id) {
      QB_INFO(kTarget,
              "agent_send_message: registry-first resolution corrected a stale/wrong renderer "
              "session id for a gated-turn decision",
              {"given_session_id", session_id}, {"owner_session_id", *owner});
      target_id = *owner;
    }
  }

  Target target{target_id, sessions.find(target_id), false};
  if (!target.entry) {
    if (is_text) co_return refused(ErrorCode::SessionEnded, kSessionEndedText);
    co_return refused("session " + target_id + " not found");
  }
  // Only a message consumes the first-send mark: a decision arriving first
  // must not make the program run its first message a second time.
  if (is_text) target.first_send = target.entry->first_prompt_pending->exchange(false);

  if (auto* text = std::get_if<UserTextInput>(&payload.kind)) {
    if (target.entry->agent_id == "claude") {
      bool open = false;
      {
        auto guard = co_await target.entry->input->mutex.lock();
        open = target.entry->input->pipe && target.entry->input->pipe->is_open();
      }
      if (!open || target.entry->turn_ended.load())
        co_return refused(ErrorCode::SessionEnded, kSessionEndedText);
    }
    co_return co_await deliver_user_text(env, std::move(target), std::move(*text));
  }
  const bool shell = target.entry->shell;
  if (auto* decision = std::get_if<PermissionDecisionInput>(&payload.kind)) {
    if (shell)
      co_return co_await deliver_shell_decision(env, std::move(target), std::move(*decision));
    co_return co_await deliver_agent_decision(env, std::move(target), std::move(*decision));
  }
  auto& answer = std::get<AskUserAnswerInput>(payload.kind);
  if (shell) co_return co_await deliver_shell_question(env, std::move(target), std::move(answer));
  co_return co_await deliver_agent_answer(env, std::move(target), std::move(answer));
}

rt::Task<DeliveryResult> deliver_session_input_traced(InputEnv env, std::string session_id,
                                                      SendInputPayload payload) {
  std::optional<std::string> text;
  if (const auto* t = std::get_if<UserTextInput>(&payload.kind)) text = t->text;
  auto result = co_await deliver_session_input(env, session_id, std::move(payload));
  if (!text) co_return result;
  bj::object trace{{"session_id", session_id},
                   {"length", char_count(*text)},
                   {"hash", sha256_prefix(*text)},
                   {"outcome", result                     ? "written"
                               : result.error().delivered ? "failed"
                                                          : "refused"}};
  if (!result) trace["reason"] = user_send_reason(result.error());
  decision_trace::record_decision_trace("user-send", std::move(trace));
  co_return result;
}

rt::Task<Result<void>> agent_send_message(cmd::State<AgentState> agents, cmd::AppHandle app,
                                          std::string session_id, SendInputPayload input) {
  InputEnv env{shared_state(app), agents.shared()};
  // The observers see the text first (a typed stage command is registered);
  // what they did is taken back when the text never reached the program.
  DeliveryHolds holds;
  auto observers = observers_of(env.app);
  if (auto text = observers ? outgoing_text(env, session_id, input) : std::nullopt) {
    auto admitted = co_await observers->before_delivery(env.app, std::move(*text));
    if (!admitted) co_return fail(ErrorKind::InvalidInput, std::move(admitted).error());
    holds = std::move(*admitted);
  }
  auto sent = co_await deliver_session_input_traced(env, session_id, std::move(input));
  if (sent || sent.error().delivered) confirm_delivery(*env.agents->sessions, session_id, holds);
  if (!sent)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, sent.error().code, std::move(sent.error().text)));
  co_return Result<void>{};
}

// --- deliver_permission_decision, deliver_ask_user_answer ---------------------------

std::optional<std::uint64_t> offered_hop_occurrence(std::string_view request_id) {
  constexpr std::string_view kPrefix = "hop-occ-";
  if (!request_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = request_id.substr(kPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

namespace {

bool is_release_word(std::string_view word) {
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
    word.remove_suffix(1);
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "allow" || lower == "allow_always" || lower == "allow-always" ||
         lower == "grant" || lower == "approve";
}

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

Result<void> to_command_result(DeliveryResult sent) {
  if (!sent)
    return std::unexpected(
        Error(ErrorKind::InvalidInput, sent.error().code, std::move(sent.error().text)));
  return {};
}

}  // namespace

rt::Task<Result<void>> deliver_permission_decision_inner(InputEnv env, std::string project_id,
                                                         std::string tool_use_id,
                                                         std::string request_id,
                                                         std::string decision,
                                                         std::optional<json::Value> updated_input,
                                                         std::optional<std::string> message) {
  auto& registry = env.agents->prompts;
  if (auto owner = pending_prompt_lookup(registry, tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_permission_decision: renderer-empty decision resolved via the "
            "pending-permission registry",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
            {"owner_session_id", *owner}, {"decision", decision},
            {"has_updated_input", updated_input.has_value()});
    SendInputPayload payload{PermissionDecisionInput{tool_use_id, request_id, decision,
                                                     std::move(updated_input), std::move(message)}};
    co_return to_command_result(
        co_await deliver_session_input_traced(env, *owner, std::move(payload)));
  }
  const auto offered = offered_hop_occurrence(request_id);
  std::optional<HopAction> action;
  {
    std::unique_lock lock(registry.hops_mutex);
    if (auto it = registry.hops.find(tool_use_id); it != registry.hops.end()) {
      if (!offered || *offered != it->second.occurrence) {
        const auto live = it->second.occurrence;
        lock.unlock();
        QB_WARN(kTarget,
                "deliver_permission_decision: REFUSED a stale answer for hop action -- it names "
                "a hop occurrence that is not the live one",
                {"project_id", project_id}, {"hop_action_id", tool_use_id},
                {"request_id", request_id}, {"live_occurrence", live},
                {"offered_occurrence", optional_text(offered)});
        co_return fail(
            ErrorKind::InvalidInput,
            fmt::format("answer for hop action {} names hop occurrence {}, but the "
                        "live one is {} (request {}, project {})",
                        tool_use_id, optional_text(offered), live, request_id, project_id));
      }
      action = std::move(it->second);
      registry.hops.erase(it);
      // Settled before the lock goes, so a racing second answer is a no-op.
      registry.settled_hops.add(action->id);
    }
  }
  if (!action) {
    if (registry.settled_hops.contains(tool_use_id)) {
      QB_INFO(kTarget,
              "deliver_permission_decision: duplicate answer for an already-settled hop action "
              "-- benign no-op",
              {"project_id", project_id}, {"hop_action_id", tool_use_id},
              {"request_id", request_id});
      co_return Result<void>{};
    }
    if (registry.settled.contains(tool_use_id)) {
      QB_INFO(kTarget,
              "deliver_permission_decision: duplicate decision for an already-settled prompt -- "
              "benign no-op (first delivery already unblocked the agent)",
              {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
              {"decision", decision});
      co_return Result<void>{};
    }
    co_return fail(ErrorKind::NotFound,
                   fmt::format("no live session owns permission prompt {} (request {}, project {})",
                               tool_use_id, request_id, project_id));
  }
  clear_pending_gates(registry, {action->id});
  QB_INFO(kTarget,
          "deliver_permission_decision: settled an engine-owned hop action (the provider session "
          "that produced it is long gone)",
          {"project_id", project_id}, {"hop_action_id", action->id}, {"request_id", request_id},
          {"card_id", action->card_id.value_or("-")}, {"occurrence", action->occurrence},
          {"decision", decision});
  if (is_release_word(decision) && action->card_id) {
    if (auto db = db_of(env)) {
      co_await hop_release(db, action->project_id, *action->card_id);
    } else {
      QB_WARN(kTarget,
              "hop release: the SQL plug-in state is not registered; the card stays parked",
              {"project_id", action->project_id}, {"card_id", *action->card_id});
    }
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> deliver_permission_decision(cmd::State<AgentState> agents,
                                                   cmd::AppHandle app, std::string project_id,
                                                   std::string tool_use_id, std::string request_id,
                                                   std::string decision,
                                                   std::optional<json::Value> updated_input,
                                                   std::optional<std::string> message) {
  InputEnv env{shared_state(app), agents.shared()};
  co_return co_await deliver_permission_decision_inner(
      std::move(env), std::move(project_id), std::move(tool_use_id), std::move(request_id),
      std::move(decision), std::move(updated_input), std::move(message));
}

rt::Task<Result<void>> deliver_ask_user_answer_inner(InputEnv env, std::string project_id,
                                                     std::string tool_use_id,
                                                     std::string request_id,
                                                     json::Value updated_input, bool auto_answer) {
  auto& registry = env.agents->prompts;
  if (auto owner = pending_prompt_lookup(registry, tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_ask_user_answer: renderer-empty answer resolved via the pending-permission "
            "registry",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id},
            {"owner_session_id", *owner});
    SendInputPayload payload{
        AskUserAnswerInput{tool_use_id, request_id, std::move(updated_input), auto_answer}};
    co_return to_command_result(
        co_await deliver_session_input_traced(env, *owner, std::move(payload)));
  }
  if (registry.settled.contains(tool_use_id)) {
    QB_INFO(kTarget,
            "deliver_ask_user_answer: duplicate answer for an already-settled prompt -- benign "
            "no-op (first answer already unblocked the agent)",
            {"project_id", project_id}, {"tool_use_id", tool_use_id}, {"request_id", request_id});
    co_return Result<void>{};
  }
  co_return fail(ErrorKind::NotFound,
                 fmt::format("no live session owns AskUserQuestion prompt {} (request {}, project "
                             "{})",
                             tool_use_id, request_id, project_id));
}

rt::Task<Result<void>> deliver_ask_user_answer(cmd::State<AgentState> agents, cmd::AppHandle app,
                                               std::string project_id, std::string tool_use_id,
                                               std::string request_id, json::Value updated_input,
                                               std::optional<bool> auto_answer) {
  InputEnv env{shared_state(app), agents.shared()};
  co_return co_await deliver_ask_user_answer_inner(
      std::move(env), std::move(project_id), std::move(tool_use_id), std::move(request_id),
      std::move(updated_input), auto_answer.value_or(false));
}

// --- gates and the live-session query ---------------------------------------------

std::vector<PendingGateRow> pending_gate_rows(AgentState& agents,
                                              const std::optional<std::string>& project_id) {
  auto& registry = agents.prompts;
  std::set<std::string, std::less<>> live;
  {
    std::lock_guard lock(registry.pending_mutex);
    for (const auto& [id, owner] : registry.pending) live.insert(id);
  }
  {
    std::lock_guard lock(registry.hops_mutex);
    for (const auto& [id, action] : registry.hops) live.insert(id);
  }
  std::vector<PendingGate> kept;
  {
    std::lock_guard lock(registry.gates_mutex);
    for (const auto& [id, gate] : registry.gates) {
      if (!live.contains(id)) continue;
      if (project_id && (!gate.project_id || *gate.project_id != *project_id)) continue;
      kept.push_back(gate);
    }
  }
  std::ranges::stable_sort(kept, [](const PendingGate& a, const PendingGate& b) {
    if (a.opened_at_ms != b.opened_at_ms) return a.opened_at_ms < b.opened_at_ms;
    return a.tool_use_id < b.tool_use_id;
  });
  if (!kept.empty())
    QB_DEBUG(kTarget,
             "list_pending_permission_gates: reconcile served outstanding gates from the registry",
             {"project_id", project_id.value_or("")}, {"gate_count", kept.size()});
  std::vector<PendingGateRow> out;
  out.reserve(kept.size());
  for (auto& gate : kept)
    out.push_back({std::move(gate.tool_use_id), std::move(gate.project_id),
                   std::move(gate.session_id), gate.opened_at_ms, std::move(gate.event)});
  return out;
}

rt::Task<Result<std::vector<PendingGateRow>>> list_pending_permission_gates(
    cmd::State<AgentState> agents, std::optional<std::string> project_id) {
  co_return pending_gate_rows(*agents, project_id);
}

bool project_has_live_session_inner(const AgentState& agents, std::string_view project_id) {
  bool found = false;
  agents.sessions->for_each([&](const std::string&, const LiveSession& entry) {
    if (entry.project_id && *entry.project_id == project_id) found = true;
  });
  return found;
}

rt::Task<Result<bool>> project_has_live_session(cmd::State<AgentState> agents,
                                                std::string project_id) {
  co_return project_has_live_session_inner(*agents, project_id);
}

}  // namespace qb::agents
