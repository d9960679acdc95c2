/*
 * Turns one line of Muse JSON output into one agent event, choosing by `payload_type` and then by
 * fields of the payload. Accepted commands, output text, policy decisions and run endings have
 * events of their own; the rest becomes Unknown. terminal_subtype classifies a run ending, and
 * nothing is kept between lines.
 */
#include "agents/adapters/muse_stream.h"

#include <string>
#include <utility>

#include "agents/adapters/line_fields.h"
#include "util/json/parse.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;
using namespace qb::events;
using namespace qb::agents::fields;
using Kind = ResultSubtype::Kind;

constexpr std::string_view kCancelledQuestion =
    "Muse Code asked a question in the middle of this turn. A seat cannot answer one, so the Muse "
    "CLI cancelled its own question and carried on, which means the answer below may rest on an "
    "assumption it had to make. Put the missing detail in your next prompt and ask again.";

constexpr std::string_view kPolicyDenied =
    "Muse Code's own permission policy refused a tool call on this turn. The decision it recorded "
    "was ";

// Decides by the payload's `terminal` word, not by the ending of `payload_type`. A word outside
// the three known ones gives Indeterminate with that word as the code, so "paused" stays visible
// as "paused". Success drops the reason.
ResultSubtype terminal_subtype(const std::optional<std::string>& terminal,
                               std::optional<std::string> reason) {
  // Moves `reason` out, so it may run only once per call; each path below returns straight away.
  auto with = [&](Kind kind, std::string code, VendorDisposition disposition) {
    return ResultSubtype::with_outcome(kind, {std::move(code), std::move(reason), disposition});
  };
  if (!terminal) return with(Kind::Indeterminate, "missing-terminal", VendorDisposition::Unknown);
  if (*terminal == "completed") return ResultSubtype::success();
  if (*terminal == "failed")
    return with(Kind::NonRetryableFailure, "failed", VendorDisposition::Unknown);
  if (*terminal == "cancelled")
    return with(Kind::Interrupted, "cancelled", VendorDisposition::PrecededTheFailure);
  return with(Kind::Indeterminate, *terminal, VendorDisposition::Unknown);
}

}  // namespace

AgentEvent translate_muse_line(std::string_view text) {
  auto parsed = json::parse(text);
  // The raw line is kept as a JSON string, which is why this translator needs no optional result.
  if (!parsed) return Unknown{bj::value(bj::string_view(text.data(), text.size()))};
  const bj::value& line = *parsed;
  auto type = optional_text(member(line, "payload_type"));
  if (!type) return Unknown{line};
  const bj::value* payload = member(line, "payload");

  if (*type == "runtime.command.accepted") {
    auto kind = optional_text(member(payload, "command_kind"));
    if (kind == "turn.submit")
      return SessionStart{text_of(member(member(line, "stream"), "id")), AgentId::Muse, "unknown",
                          std::nullopt, std::nullopt};
    // Recoverable, because the run goes on after the cancelled question and its ending arrives as
    // a separate line.
    if (kind == "user_input.cancel") return ErrorEvent{std::string(kCancelledQuestion), true, {}};
    return Unknown{line};
  }
  if (*type == "run.output.delta") {
    AssistantDelta delta;
    delta.text = text_of(member(payload, "text"));
    return delta;
  }
  if (*type == "task.lifecycle.side_effect_intent") {
    std::string decision = text_of(member(member(payload, "event"), "policy_decision"));
    // A prefix test, so "deny" and "deny:shell" both count, and the full decision is shown to the
    // user.
    if (decision.starts_with("deny"))
      return ErrorEvent{std::string(kPolicyDenied) + decision + ".", true, {}};
    return Unknown{line};
  }
  if (type->starts_with("run.terminal.")) {
    ResultEvent result;
    result.subtype = terminal_subtype(optional_text(member(payload, "terminal")),
                                      optional_text(member(payload, "reason")));
    return result;
  }
  return Unknown{line};
}

}  // namespace qb::agents
