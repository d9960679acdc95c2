/*
 * Turns one line of Codex JSON output into one agent event, or into nothing when the line does not
 * parse. translate_codex_line picks by the line's `type`: thread and turn lines are handled there,
 * while the three `item.*` types go to translate_codex_item with their phase. A failed turn is
 * classified by turn_failed_subtype, first by error code and then by wording, and an `error` line
 * by error_line; both use the same text tests for usage limits and refused models. No function
 * keeps state, and a line of unknown type travels on whole inside Unknown or a SystemEvent.
 */
#include "agents/adapters/codex_stream.h"

#include <array>
#include <cstdint>
#include <string>

#include "agents/adapters/line_fields.h"
#include "agents/plan/plan_entries.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;
using namespace qb::events;
using namespace qb::agents::fields;
using Kind = ResultSubtype::Kind;

struct OutcomeToken {
  std::string_view code;
  Kind kind;
  VendorDisposition disposition;
};

// Matched exactly and before any wording is read, so `slow_down` gives RetryableFailure whatever
// the message says. The array size must equal the number of entries: a spare slot would hold an
// empty code, and an empty `code` string in a line would match it.
constexpr std::array<OutcomeToken, 9> kOutcomeTokens = {{
    {"context_window_exceeded", Kind::CapacityFailure, VendorDisposition::PrecededTheFailure},
    {"quota_exceeded", Kind::CapacityFailure, VendorDisposition::PrecededTheFailure},
    {"rate_limit_exceeded", Kind::CapacityFailure, VendorDisposition::PrecededTheFailure},
    {"server_overloaded", Kind::RetryableFailure, VendorDisposition::PrecededTheFailure},
    {"slow_down", Kind::RetryableFailure, VendorDisposition::PrecededTheFailure},
    {"invalid_prompt", Kind::NonRetryableFailure, VendorDisposition::IsTheFailure},
    {"bio_policy", Kind::NonRetryableFailure, VendorDisposition::IsTheFailure},
    {"cyber_policy", Kind::NonRetryableFailure, VendorDisposition::IsTheFailure},
    {"misalignment_policy_violation", Kind::NonRetryableFailure, VendorDisposition::IsTheFailure},
}};

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The running program reports turn failures by message only: a full context
// window or an exhausted quota is known by its words.
bool is_capacity_text(std::string_view message) {
  // Lowered here because contains() is case-sensitive and the phrases are lower case: "Quota
  // reached" matches by "quota".
  const std::string lower = ascii_lower(message);
  return is_codex_usage_limit_text(lower) || contains(lower, "context window") ||
         contains(lower, "context_length_exceeded") || contains(lower, "maximum context length") ||
         contains(lower, "quota");
}

// Goes from the surest evidence to the weakest: no error object, then the code, then the words of
// the message, then a plain non-retryable failure. A code outside the table does not end the
// search; the message decides, and the outcome then carries no code.
ResultSubtype turn_failed_subtype(const bj::value& line) {
  const bj::value* error = member(line, "error");
  if (error == nullptr)
    return ResultSubtype::with_outcome(
        Kind::Indeterminate, {"missing-error-object", std::nullopt, VendorDisposition::Unknown});
  const std::optional<std::string> message = optional_text(at_pointer(line, "/error/message"));
  const std::string type = text_of(at_pointer(line, "/error/type"));
  if (auto code = optional_text(at_pointer(line, "/error/code"))) {
    // Kept out of the table because it needs an action with a target and advice, which a table row
    // cannot carry.
    if (*code == "usage_not_included") {
      VendorText vendor = message ? VendorText{VendorText::Kind::Verbatim, *message}
                                  : VendorText{VendorText::Kind::Unavailable,
                                               "the turn.failed event carried no message for this "
                                               "token"};
      return ResultSubtype::requires_action(RequiredAction{
          "Upgrade the ChatGPT plan tier, or enable additional usage, to include this capability.",
          "the signed-in ChatGPT account's plan", ActionResolver::EndUser, std::move(vendor),
          "This account's current plan does not include usage for this capability. Upgrade the "
          "plan, or wait for the next reset, then send again."});
    }
    for (const auto& token : kOutcomeTokens)
      if (token.code == *code)
        return ResultSubtype::with_outcome(token.kind, {*code, message, token.disposition});
  }
  const std::string text = message.value_or("");
  // Capacity is asked before model rejection, so a message that fits both becomes CapacityFailure.
  // An absent message is empty text here and matches neither test.
  if (is_capacity_text(text))
    return ResultSubtype::with_outcome(
        Kind::CapacityFailure, {std::nullopt, message, VendorDisposition::PrecededTheFailure});
  if (is_model_rejection(type, text)) {
    std::string target = "the requested model";
    // Takes what stands between the first two single quotes: "The 'abc' model is not supported"
    // gives abc. With fewer than two quotes the general phrase stays.
    if (auto open = text.find('\''); open != std::string::npos)
      if (auto close = text.find('\'', open + 1); close != std::string::npos)
        target = text.substr(open + 1, close - open - 1);
    return ResultSubtype::requires_action(RequiredAction{
        "Choose a model the signed-in account can use.", std::move(target),
        ActionResolver::Operator, VendorText{VendorText::Kind::Verbatim, text},
        "The signed-in account cannot use the requested model. Pick a different model, or ask the "
        "account administrator to enable it, then send again."});
  }
  return ResultSubtype::with_outcome(
      Kind::NonRetryableFailure, {std::nullopt, message, VendorDisposition::PrecededTheFailure});
}

// The message comes from the line itself or, when that is empty, from its `error` object. The
// order of the tests matters: a text about reconnecting stays a SystemEvent even if it also names
// a limit. Of the ErrorEvents, only the last is not recoverable.
AgentEvent error_line(const bj::value& line) {
  std::string message = text_of(member(line, "message"));
  if (message.empty()) message = text_of(at_pointer(line, "/error/message"));
  const std::string type = text_of(at_pointer(line, "/error/type"));
  const std::string lower = ascii_lower(message);
  if (contains(lower, "reconnecting") || contains(lower, "request timed out"))
    return SystemEvent{"codex_reconnecting", line};
  if (is_model_rejection(type, message))
    return ErrorEvent{std::move(message), true, std::string("model_rejected")};
  if (is_codex_usage_limit_text(message))
    return ErrorEvent{std::move(message), true, std::string("usage_limit")};
  return ErrorEvent{std::move(message), false, std::nullopt};
}

std::string_view phase_name(CodexItemPhase phase) {
  switch (phase) {
    case CodexItemPhase::Started:
      return "started";
    case CodexItemPhase::Updated:
      return "updated";
    case CodexItemPhase::Completed:
      return "completed";
  }
  return "completed";
}

}  // namespace

// One phrase found anywhere is enough, in any letter case: "Try again at 5 pm" matches. A phrase
// added here must be lower case, and it affects both callers: failed turns become CapacityFailure
// and error lines become recoverable.
bool is_codex_usage_limit_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view needle : {"usage limit", "hit your usage limit", "rate limit",
                                  "purchase more credits", "try again at", "upgrade to pro"})
    if (contains(lower, needle)) return true;
  return false;
}

bool is_model_rejection(std::string_view error_type, std::string_view message) {
  if (error_type != "invalid_request_error") return false;
  const std::string lower = ascii_lower(message);
  return contains(lower, "model") && contains(lower, "not supported");
}

const bj::value* data_field(const bj::value& line, std::string_view name) {
  return member(member(line, "data"), name);
}

// Runs for each phase of an item, so one item can give several events. Types whose content is
// taken only at completion answer the earlier phases with notice(), so the text of a message is
// not delivered again for every update.
AgentEvent translate_codex_item(const bj::value& line, CodexItemPhase phase) {
  const bj::value* item = member(line, "item");
  const bj::value* type_value = member(item, "type");
  if (type_value == nullptr || !type_value->is_string()) return Unknown{line};
  const std::string type(type_value->as_string());
  const bool completed = phase == CodexItemPhase::Completed;
  auto notice = [&] {
    return SystemEvent{"item." + type + "." + std::string(phase_name(phase)), line};
  };

  if (type == "agent_message") {
    if (completed) return AssistantDelta{text_of(member(item, "text")), std::nullopt};
    return notice();
  }
  if (type == "reasoning") {
    if (completed) return Reasoning{text_of(member(item, "text")), std::nullopt, std::nullopt};
    return notice();
  }
  if (type == "command_execution") {
    // A command gives a Shell in every phase. exit_code stays empty until completion and is then
    // always set, so its presence marks a finished command.
    Shell shell{text_of(member(item, "command")), text_of(member(item, "aggregated_output")),
                std::nullopt, std::nullopt};
    if (completed) {
      const bj::value* code = member(item, "exit_code");
      // The range is tested before the cast, which would otherwise change the value. Without a
      // usable number the status decides: 3000000000 does not fit 32 bits, so it becomes 1 with
      // status "failed" and 0 with any other.
      if (code != nullptr && code->is_int64() && code->as_int64() >= INT32_MIN &&
          code->as_int64() <= INT32_MAX)
        shell.exit_code = static_cast<std::int32_t>(code->as_int64());
      else if (code != nullptr && code->is_uint64() && code->as_uint64() <= INT32_MAX)
        shell.exit_code = static_cast<std::int32_t>(code->as_uint64());
      else
        shell.exit_code = text_of(member(item, "status")) == "failed" ? 1 : 0;
    }
    return shell;
  }
  if (type == "file_change") {
    if (!completed) return notice();
    std::string path;
    const bj::value* changes = member(item, "changes");
    // Calling front() on an empty array is undefined, hence the test. Only the first change gives
    // its path.
    if (changes != nullptr && changes->is_array() && !changes->as_array().empty())
      path = text_of(member(changes->as_array().front(), "path"));
    return FileEdit{std::move(path), 0, 0, {}, std::nullopt, std::nullopt, std::nullopt};
  }
  if (type == "mcp_tool_call") {
    const std::string id = text_of(member(item, "id"));
    // Started gives the call and Completed its result, both under the item's `id`, which lets a
    // later stage pair them. Server `files` and tool `read` give the name `files:read`.
    if (phase == CodexItemPhase::Started)
      return ToolUseStart{id, text_of(member(item, "server")) + ":" + text_of(member(item, "tool")),
                          value_of(member(item, "arguments")), std::nullopt};
    if (!completed) return notice();
    if (text_of(member(item, "status")) == "failed")
      return ToolResult{id, text_of(at_pointer(*item, "/error/message")), true, std::nullopt};
    const bj::value* content = member(member(item, "result"), "content");
    return ToolResult{id, content != nullptr ? json::to_text(*content) : std::string(), false,
                      std::nullopt};
  }
  if (type == "web_search") {
    const std::string id = text_of(member(item, "id"));
    if (phase == CodexItemPhase::Started)
      return ToolUseStart{id, "web_search", bj::object{{"query", value_of(member(item, "query"))}},
                          std::nullopt};
    if (!completed) return notice();
    return ToolResult{id, "(search completed)", false, std::nullopt};
  }
  if (type == "todo_list") {
    if (!completed) return notice();
    std::vector<PlanItem> items;
    const bj::value* list = member(item, "items");
    if (list != nullptr && list->is_array())
      for (const auto& entry : list->as_array()) {
        PlanItem plan_item;
        plan_item.text = text_of(member(entry, "text"));
        const bj::value* done = member(entry, "completed");
        // Only a JSON `true` counts as done; a missing or mistyped flag leaves the entry pending.
        plan_item.status = done != nullptr && done->is_bool() && done->as_bool()
                               ? PlanItemStatus::Done
                               : PlanItemStatus::Pending;
        items.push_back(std::move(plan_item));
      }
    return Plan{apply_plan_entry_prefixes(std::move(items)), std::nullopt};
  }
  if (type == "error") {
    std::string message = text_of(member(item, "message"));
    if (contains(message, "in-process app-server event stream lagged"))
      return SystemEvent{"codex_stream_lagged", line};
    return ErrorEvent{std::move(message), true, std::nullopt};
  }
  return notice();
}

// Valid JSON always gives an event: without a string `type`, or with one not listed here, it is
// Unknown holding the parsed line.
std::optional<AgentEvent> translate_codex_line(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const bj::value& line = *parsed;
  const bj::value* type_value = member(line, "type");
  if (type_value == nullptr || !type_value->is_string()) return Unknown{line};
  const std::string_view type = type_value->as_string();

  if (type == "thread.started")
    return SessionStart{text_of(member(line, "thread_id")), AgentId::Codex, "unknown", std::nullopt,
                        std::nullopt};
  if (type == "turn.started") return SystemEvent{"turn_started", line};
  if (type == "turn.completed") {
    const bj::value* usage = member(line, "usage");
    ResultEvent result;
    result.subtype = ResultSubtype::success();
    result.input_tokens = unsigned_of(member(usage, "input_tokens"));
    result.output_tokens = unsigned_of(member(usage, "output_tokens"));
    return result;
  }
  if (type == "turn.failed") {
    ResultEvent result;
    result.subtype = turn_failed_subtype(line);
    return result;
  }
  if (type == "item.started") return translate_codex_item(line, CodexItemPhase::Started);
  if (type == "item.updated") return translate_codex_item(line, CodexItemPhase::Updated);
  if (type == "item.completed") return translate_codex_item(line, CodexItemPhase::Completed);
  if (type == "error") return error_line(line);
  return Unknown{line};
}

// Replays the transcript through translate_codex_line, so only completed `agent_message` items
// count and lines that are not JSON are skipped. Messages "a", "b" and " " give "b"; the text is
// returned untrimmed.
std::optional<std::string> last_codex_assistant_text(std::string_view transcript) {
  std::optional<std::string> last;
  for (const auto& line : text_lines(transcript)) {
    auto event = translate_codex_line(line);
    if (!event) continue;
    if (const auto* delta = std::get_if<AssistantDelta>(&*event))
      if (!trim_white_space(delta->text).empty()) last = delta->text;
  }
  return last;
}

}  // namespace qb::agents
