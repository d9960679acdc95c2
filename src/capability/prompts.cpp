/*
 * Carries a permission question from a tool call to the user and the answer back. The waiting
 * coroutine stores the sending half of a one-shot channel in state.pending under the prompt id,
 * shows the prompt through the host and sleeps; deliver_capability_decision takes that sender out
 * and sends the answer through it. Whatever the wait ends with, a timeout or an undelivered prompt
 * included, is announced through settle. The same state counts, by project, the views that offer
 * to answer, and client names are cleaned here for display.
 */
#include "capability/prompts.h"

#include <fmt/format.h>

#include <utility>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::capability {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";

// Decodes one code point at `i`, moving past it; invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The caller must keep i below text.size(); the byte is read without a check.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // Length 0 is a byte that cannot start a sequence. It, or a sequence cut off by the end of the
  // text, uses up one byte, so the caller's loop moves on and decoding resumes at the next byte.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return U'\uFFFD';
  }
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, length is 2 and the
  // mask 0x1F, so cp starts as 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (byte & 0x3F);
  }
  i += length;
  return cp;
}

// Control characters and the marks, embeddings, overrides and isolates that
// could make a name read differently from what it is.
bool hidden_or_directional(char32_t cp) {
  // In order: the C0 controls, DEL with the C1 controls, the left-to-right and right-to-left
  // marks, the embeddings and overrides, and the isolates, the last two ranges with their closing
  // characters.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string prompt_spec_json(const PromptSpec& spec) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("promptId");
  w.string(spec.prompt_id);
  w.key("tool");
  w.string(spec.tool);
  w.key("tier");
  w.string(agents::tier_name(spec.tier));
  w.key("highRisk");
  w.boolean(spec.high_risk);
  if (spec.origin_client_name) {
    w.key("origin");
    w.begin_object();
    w.key("kind");
    w.string("externalCli");
    w.key("clientName");
    w.string(*spec.origin_client_name);
    w.end_object();
  }
  if (spec.project_id) {
    w.key("projectId");
    w.string(*spec.project_id);
  }
  if (spec.project_name) {
    w.key("projectName");
    w.string(*spec.project_name);
  }
  if (spec.target) {
    w.key("target");
    w.begin_object();
    w.key("repo");
    w.string(spec.target->repo);
    w.key("branch");
    w.string(spec.target->branch);
    w.end_object();
  }
  if (spec.detail) {
    w.key("detail");
    w.begin_array();
    for (const auto& line : *spec.detail) w.string(line);
    w.end_array();
  }
  w.end_object();
  return out;
}

bool EventCapabilityHost::emit_prompt(const PromptSpec& spec) {
  // A refused event never reaches the user: report it, so the call is not
  // left waiting for a decision that cannot come.
  auto sent = events::emit(kPermissionEvent, prompt_spec_json(spec));
  if (!sent)
    QB_WARN(kTarget, "capability prompt could not be shown", {"prompt_id", spec.prompt_id},
            {"error", sent.error().message()});
  return sent.has_value();
}

void EventCapabilityHost::settle(std::string_view prompt_id, std::string_view outcome) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("outcome");
  w.string(outcome);
  w.key("promptId");
  w.string(prompt_id);
  w.end_object();
  bool sent = false;
  // The outcome is already decided when this runs, so an exception from the emit becomes the
  // warning below; let through, it would cost the waiting call its answer.
  try {
    sent = events::emit(kPermissionSettledEvent, std::move(payload)).has_value();
  } catch (const std::exception&) {
  }
  if (!sent)
    QB_WARN(kTarget, "capability settle event could not be emitted", {"prompt_id", prompt_id},
            {"outcome", outcome});
}

std::string_view outcome_text(CapabilityOutcome outcome) {
  switch (outcome) {
    case CapabilityOutcome::Allow:
      return "allow";
    case CapabilityOutcome::Deny:
      return "deny";
    case CapabilityOutcome::TimedOut:
      return "timed_out";
    case CapabilityOutcome::NotDelivered:
      return "not_delivered";
  }
  // Reached only by a value outside the enumerators, which then reads as a refusal.
  return "deny";
}

rt::Task<CapabilityOutcome> wait_capability_decision(PromptSpec spec,
                                                     std::shared_ptr<CapabilityState> state) {
  auto [sender, receiver] = rt::OneShot<bool>::make();
  const std::string id = spec.prompt_id;
  // Stored before the prompt is shown, so that even an immediate answer finds its sender. Ids must
  // be unique among pending prompts, as a repeated one replaces the earlier sender.
  state->pending.with([&](auto& pending) { pending.insert_or_assign(id, std::move(sender)); });

  CapabilityOutcome outcome = CapabilityOutcome::NotDelivered;
  auto host = state->app.get();
  if (!host || !host->emit_prompt(spec)) {
    // Nobody can answer a prompt that was not shown, so the entry goes at once and the outcome
    // stays NotDelivered, without waiting for the timeout.
    state->pending.with([&](auto& pending) { pending.erase(id); });
  } else {
    const auto timeout = state->decision_timeout_override.get().value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(kDecisionTimeout));
    auto decided = co_await rt::with_timeout(receiver.wait(), timeout);
    // There are two layers: the outer one is empty when time ran out, the inner one when the
    // sender went away without sending. The bool inside means "declined", so false is the one
    // value that allows.
    if (!decided) {
      outcome = CapabilityOutcome::TimedOut;
    } else if (*decided && !**decided) {
      outcome = CapabilityOutcome::Allow;
    } else {
      outcome = CapabilityOutcome::Deny;  // declined, or the answering side went away
    }
    // After an answer the entry is already gone and this does nothing; after a timeout it makes a
    // late answer fail with NotFound.
    state->pending.with([&](auto& pending) { pending.erase(id); });
  }
  // The host is fetched again because the wait may have been long; a prompt that was never shown
  // is settled too.
  if (auto settle_host = state->app.get()) settle_host->settle(id, outcome_text(outcome));
  co_return outcome;
}

rt::Task<bool> capability_prompt_declined(PromptSpec spec, std::shared_ptr<CapabilityState> state) {
  auto outcome = co_await wait_capability_decision(std::move(spec), std::move(state));
  co_return outcome != CapabilityOutcome::Allow;
}

Result<void> deliver_capability_decision(CapabilityState& state, std::string_view prompt_id,
                                         std::string_view decision) {
  // Finding and removing the sender happen inside one with call, so of two answers to the same
  // prompt one gets the sender and the other NotFound.
  auto sender = state.pending.with([&](auto& pending) -> std::optional<rt::OneShot<bool>::Sender> {
    auto it = pending.find(prompt_id);
    if (it == pending.end()) return std::nullopt;
    auto taken = std::move(it->second);
    pending.erase(it);
    return taken;
  });
  if (!sender)
    return fail(ErrorKind::NotFound,
                fmt::format("no pending capability prompt owns id {} (already settled, timed out, "
                            "or unknown)",
                            prompt_id));
  // The comparison is exact, so "Allow" or an empty text declines. The result is negated because
  // the channel carries "declined".
  const bool declined =
      !(decision == "allow" || decision == "allow_once" || decision == "allow_always");
  std::move(*sender).send(declined);  // a waiter that already left drops it
  return {};
}

void capability_host_register(CapabilityState& state, std::string_view project_id) {
  state.hosts.with([&](auto& hosts) {
    auto it = hosts.find(project_id);
    if (it == hosts.end()) {
      hosts.emplace(std::string(project_id), 1);
    } else {
      ++it->second;
    }
  });
}

void capability_host_unregister(CapabilityState& state, std::string_view project_id) {
  const bool known = state.hosts.with([&](auto& hosts) {
    auto it = hosts.find(project_id);
    if (it == hosts.end()) return false;
    // The entry is removed instead of being counted down to zero. With two views registered, the
    // first unregister leaves 1, the second removes the entry, and a third finds nothing and is
    // warned about.
    if (it->second < 2) {
      hosts.erase(it);
    } else {
      --it->second;
    }
    return true;
  });
  if (!known)
    QB_WARN(kTarget, "capability host unregister for a project with no registered host",
            {"project_id", project_id});
}

bool project_hosted(const CapabilityState& state, std::string_view project_id) {
  return state.hosts.with([&](const auto& hosts) {
    auto it = hosts.find(project_id);
    return it != hosts.end() && it->second > 0;
  });
}

std::string mcp_client_display_name(std::string_view client) {
  if (client == "claude-code") return "Claude Code";
  if (client == "codex-mcp-client") return "Codex";
  if (client == "gemini-cli-mcp-client") return "Gemini";
  if (client == "copilot-cli") return "Copilot";
  std::string cleaned;
  for (std::size_t i = 0; i < client.size();) {
    const char32_t cp = next_code_point(client, i);
    if (!hidden_or_directional(cp)) append_utf8(cleaned, cp);
  }
  std::string_view name = trim_white_space(cleaned);
  // The first trim keeps leading blanks from using up the 40 characters; this second one removes a
  // blank that the cut leaves at the end, as when the 40th character is a space.
  name = trim_white_space(first_utf8_chars(name, 40));
  if (name.empty()) return "unknown";
  return std::string(name);
}

}  // namespace qb::capability
