/*
 * Carries input to a live session and reports how it went. agent_send_message shows the text to
 * the observers, then calls deliver_session_input_traced, which wraps deliver_session_input and
 * records a trace for user texts. The inner function does the routing: texts are checked against
 * engine mode and retirement, decisions and answers find their session through the prompt
 * registry, and the payload's type with the session's shell flag selects the deliver function.
 * Refusals come back as a DeliveryError whose delivered flag tells the outer layers whether the
 * program already had the input.
 */
#include "agents/input/send_message.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "agents/input/agent_prompt_answers.h"
#include "agents/input/delivery.h"
#include "agents/input/one_shot_restart.h"
#include "agents/input/raised_prompts.h"
#include "agents/input/shell_prompt_answers.h"
#include "agents/input/typed_send.h"
#include "agents/input/user_text_delivery.h"
#include "agents/session_handoff.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

using delivery::deliver_agent_answer;
using delivery::deliver_agent_decision;
using delivery::deliver_shell_decision;
using delivery::deliver_shell_question;
using delivery::deliver_user_text;
using delivery::kTarget;
using delivery::qualifies_for_recovery;
using delivery::recovery_respawn;
using delivery::refused;
using delivery::shared_state;
using delivery::Target;

namespace {

namespace bj = boost::json;

// Counts UTF-8 characters by skipping continuation bytes: "é" is C3 A9, A9 masked with C0 gives 80
// and is skipped, so the count is 1.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string sha256_prefix(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte gives two hex digits, so the loop stops after six bytes with twelve digits.
  for (unsigned int i = 0; i < length && hex.size() < 12; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, 12);
}

const std::string* payload_tool_use_id(const SendInputPayload& payload) {
  if (const auto* d = std::get_if<PermissionDecisionInput>(&payload.kind)) return &d->tool_use_id;
  if (const auto* a = std::get_if<AskUserAnswerInput>(&payload.kind)) return &a->tool_use_id;
  return nullptr;
}

}  // namespace

std::optional<std::string> first_line_label(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Each pass trims one line and returns at the first with something left: a blank line followed
  // by "  hi " gives "hi".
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
          // The limit is tested only at a byte that starts a character, so the 120th character
          // keeps its continuation bytes and the cut does not split a UTF-8 sequence.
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

// A refusal without a code is traced as "other", the four session and engine codes under their own
// names, and the remaining codes as "quillbark".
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
    // Comparing addresses limits the removal to the session found above; one registered since
    // under the same id stays.
    if (&candidate != entry.get()) return false;
    // A card-bound session counts as in flight until its turn has ended, even while busy is false.
    const bool in_flight =
        candidate.busy->load() || (candidate.bound_card_id && !candidate.turn_ended.load());
    return !in_flight && !sessions.retired(session_id);
  });
  if (removed.empty()) return RetireOutcome::PresentNotRetired;
  entry->cancel->set();
  // With the id marked, a later text for it meets the retired refusal instead of the recovery
  // re-spawn.
  sessions.mark_retired(session_id);
  release_session_images(*entry, "engine mode: retired session image cleanup had errors");
  return RetireOutcome::RetiredNow;
}

rt::Task<DeliveryResult> deliver_session_input(InputEnv env, std::string session_id,
                                               SendInputPayload payload,
                                               std::optional<OutboundRecord> outbound) {
  auto gate = env.app ? env.app->get<EngineGate>() : nullptr;
  const bool is_text = std::holds_alternative<UserTextInput>(payload.kind);
  std::optional<EngineTicket> ticket;
  // The ticket lives in the coroutine frame until delivery returns, and a mode switch waits for
  // it. Taking it before engine_enabled is read keeps that reading valid for the whole delivery.
  if (is_text && gate) ticket.emplace(co_await engine_gate_lock(gate));
  const bool engine_on = !gate || gate->engine_enabled.load(std::memory_order_acquire);
  auto& sessions = *env.agents->sessions;

  if (is_text) {
    auto entry = sessions.find(session_id);
    if (!entry && sessions.retired(session_id))
      co_return refused(ErrorCode::SessionRetired, kSessionRetiredText);
    if (entry) {
      // Refused without retiring, so the card's session stays registered while the engine is off.
      if (!engine_on && entry->bound_card_id)
        co_return refused(ErrorCode::EngineOff, kEngineOffDeliveryText);
      const bool engine_mode = engine_on || entry->bound_card_id.has_value();
      // Equal flags mean the session belongs to the other mode: a shell session with the engine on
      // compares true with true, an agent session with the engine off compares false with false.
      // An idle one is retired here, a busy one is left to finish its turn.
      if (entry->shell == engine_mode) {
        if (retire_session_if_idle(*env.agents, session_id) == RetireOutcome::RetiredNow)
          co_return refused(ErrorCode::SessionRetired, kSessionRetiredText);
        co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
      }
    } else {
      auto& text = std::get<UserTextInput>(payload.kind);
      // The text is moved only on this returning path; one that does not qualify goes on and is
      // refused as ended if the session is still absent.
      if (qualifies_for_recovery(text, engine_on))
        co_return co_await recovery_respawn(env, session_id, std::move(text));
    }
  }

  std::string target_id = session_id;
  if (const auto* tool_use_id = payload_tool_use_id(payload)) {
    // The prompt's registered owner overrides the caller's session id; when the prompt is no
    // longer pending, the given id stands.
    if (auto owner = pending_prompt_lookup(env.agents->prompts, *tool_use_id);
        owner && *owner != session_id) {
      QB_INFO(kTarget,
              "agent_send_message: registry-first resolution corrected a stale/wrong renderer "
              "session id for a gated-turn decision",
              {"given_session_id", session_id}, {"owner_session_id", *owner});
      target_id = *owner;
    }
  }

  Target target{target_id, sessions.find(target_id), false, std::move(outbound)};
  if (!target.entry) {
    if (is_text) co_return refused(ErrorCode::SessionEnded, kSessionEndedText);
    co_return refused("session " + target_id + " not found");
  }
  // The session's own first message goes in before any text of the user's.
  if (is_text && target.entry->initial_prompt_unwritten.load())
    co_return refused(ErrorCode::TurnInFlight, kTurnInFlightText);
  // Only a message consumes the first-send mark: a decision arriving first
  // must not make the program run its first message a second time.
  if (is_text) target.first_send = target.entry->first_prompt_pending->exchange(false);

  if (auto* text = std::get_if<UserTextInput>(&payload.kind)) {
    // Claude takes the message on the standard input of the running program, so a closed pipe or
    // an ended turn leaves nothing to write to. Other agents skip this check.
    if (target.entry->agent_id == "claude") {
      bool open = false;
      {
        // The lock covers only the look at the pipe and is released before delivery starts.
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
                                                      SendInputPayload payload,
                                                      std::optional<OutboundRecord> outbound) {
  std::optional<std::string> text;
  // Copied now because the payload is moved into the delivery, and the trace needs the text
  // afterwards.
  if (const auto* t = std::get_if<UserTextInput>(&payload.kind)) text = t->text;
  auto result =
      co_await deliver_session_input(env, session_id, std::move(payload), std::move(outbound));
  if (!text) co_return result;
  // Length and hash stand in for the text itself. An outcome of "failed" means the program had
  // been handed the input before the error, "refused" that it had not.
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
  // Without observers, or without a text from outgoing_text, the holds stay empty and the send
  // goes ahead.
  if (auto text = observers ? outgoing_text(env, session_id, input) : std::nullopt) {
    auto admitted = co_await observers->before_delivery(env.app, std::move(*text));
    if (!admitted) co_return fail(ErrorKind::InvalidInput, std::move(admitted).error());
    holds = std::move(*admitted);
  }
  auto sent = co_await deliver_session_input_traced(env, session_id, std::move(input));
  // A failure after the hand-over is confirmed too: the program already has the text, so what the
  // observers did must stand.
  if (sent || sent.error().delivered) confirm_delivery(*env.agents->sessions, session_id, holds);
  if (!sent)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, sent.error().code, std::move(sent.error().text)));
  co_return Result<void>{};
}

}  // namespace qb::agents
