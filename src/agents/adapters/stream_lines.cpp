/*
 * Turns one line of JSON output from an agent program into exactly one AgentEvent. Four of the
 * public entry points hand the line to translate, which parses it, reads its type and passes both
 * to the builder for that program; the fifth first tries the line as an already serialized event.
 * Each builder is a chain of type checks that ends in Unknown carrying the parsed line, so
 * unfamiliar output is kept rather than dropped. No state passes from one line to the next, so
 * lines can be translated in any order, and pairing a tool start with its result is left to the
 * ids in the events.
 */
#include "agents/adapters/stream_lines.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "agents/adapters/line_fields.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;
using namespace qb::events;
using namespace qb::agents::fields;
using Kind = ResultSubtype::Kind;

// Wraps the raw line as a JSON string, unparsed. The length is passed along, so the view needs no
// terminating null.
Unknown line_as_text(std::string_view line) {
  return Unknown{bj::value(bj::string_view(line.data(), line.size()))};
}

ResultSubtype outcome(Kind kind, std::string code, VendorDisposition disposition) {
  return ResultSubtype::with_outcome(kind, {std::move(code), std::nullopt, disposition});
}

ResultEvent result_of(ResultSubtype subtype, std::uint64_t input, std::uint64_t output,
                      std::uint64_t duration) {
  ResultEvent result;
  result.subtype = std::move(subtype);
  result.input_tokens = input;
  result.output_tokens = output;
  result.duration_ms = duration;
  return result;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Parses the line and reads its `type`: the event is built by `build` for a
// text type, `unknown` otherwise.
template <typename Build>
AgentEvent translate(std::string_view text, Build&& build) {
  // A line that is not JSON still yields an event, holding its raw text. JSON whose type is
  // missing or not text is kept as the parsed value, so build only ever sees a line with a text
  // type.
  auto parsed = json::parse(text);
  if (!parsed) return line_as_text(text);
  const bj::value& line = *parsed;
  auto type = optional_text(member(line, "type"));
  if (!type) return Unknown{line};
  return build(line, std::string_view(*type));
}

AgentEvent gemini_tool_use(const bj::value& line) {
  std::string id = text_of(member(line, "tool_id"));
  std::string name = text_of(member(line, "tool_name"));
  bj::value input = value_of(member(line, "parameters"));
  // The running program names its edit tool "replace"; both carry the same
  // parameters.
  if (name == "Edit" || name == "replace") {
    // All three fields must be text for the call to become a FileEdit. If one is missing or of
    // another kind, control falls through to the generic ToolUseStart below, which still carries
    // the complete input.
    auto path = optional_text(member(input, "file_path"));
    auto old_text = optional_text(member(input, "old_string"));
    auto new_text = optional_text(member(input, "new_string"));
    if (path && old_text && new_text) {
      DiffHunk hunk;
      hunk.path = *path;
      hunk.old_lines = text_lines(*old_text);
      hunk.new_lines = text_lines(*new_text);
      // The parameters read here hold text but no position in the file, so the hunk is numbered
      // from 1 and the number is not a real location.
      hunk.start_line = 1;
      FileEdit edit;
      edit.path = *path;
      // The counts must be taken before the hunk is moved into the edit below. They cover the
      // whole replaced text without comparing it: 2 old lines and 3 new ones give 3 additions and
      // 2 deletions, even if some lines are equal.
      edit.additions = count32(hunk.new_lines.size());
      edit.deletions = count32(hunk.old_lines.size());
      edit.hunks.push_back(std::move(hunk));
      return edit;
    }
  }
  return ToolUseStart{std::move(id), std::move(name), std::move(input), std::nullopt};
}

AgentEvent gemini_line(const bj::value& line, std::string_view type) {
  if (type == "init")
    return SessionStart{text_of(member(line, "session_id")), AgentId::Gemini,
                        text_of(member(line, "model"), "unknown"), std::nullopt, std::nullopt};
  if (type == "message") {
    // A message without a role counts as assistant text. Only the role user is diverted, so any
    // other role also ends up in the answer.
    const std::string role = text_of(member(line, "role"), "assistant");
    std::string content = text_of(member(line, "content"));
    if (role == "user") return SystemEvent{"user_text_echo", bj::object{{"text", content}}};
    return AssistantDelta{std::move(content), std::nullopt};
  }
  if (type == "tool_use") return gemini_tool_use(line);
  if (type == "tool_result") {
    // A missing status is not an error; a status that is present and differs from success is.
    auto status = optional_text(member(line, "status"));
    return ToolResult{text_of(member(line, "tool_id")), text_or_json(member(line, "output")),
                      status && *status != "success", std::nullopt};
  }
  if (type == "error") {
    std::string message = text_of(member(line, "message"));
    // Matching ignores ASCII case and needs both phrases. Such a line becomes a system event with
    // the whole line attached, so it is not reported as an error; the original message, not the
    // lowered copy, goes into the ErrorEvent.
    const std::string lower = ascii_lower(message);
    if (lower.contains("invalid stream") && lower.contains("empty response or malformed tool call"))
      return SystemEvent{"gemini.recoverable_empty_turn", line};
    return ErrorEvent{std::move(message), true, std::nullopt};
  }
  if (type == "result") {
    const bj::value* stats = member(line, "stats");
    auto status = optional_text(member(line, "status"));
    // Only an explicit success counts as one. A missing status is indeterminate, and an unfamiliar
    // one is too, with its own text as the code: a status of "paused" gives the code "paused".
    ResultSubtype subtype =
        !status ? outcome(Kind::Indeterminate, "missing-status", VendorDisposition::Unknown)
        : *status == "success" ? ResultSubtype::success()
        : *status == "error"
            ? outcome(Kind::NonRetryableFailure, "error", VendorDisposition::Unknown)
            : outcome(Kind::Indeterminate, *status, VendorDisposition::Unknown);
    return result_of(std::move(subtype), unsigned_of(member(stats, "input_tokens")),
                     unsigned_of(member(stats, "output_tokens")),
                     unsigned_of(member(stats, "duration_ms")));
  }
  return Unknown{line};
}

AgentEvent cursor_tool_call(const bj::value& line) {
  const bj::value* call = member(line, "tool_call");
  if (call == nullptr || !call->is_object()) return Unknown{line};
  // Picks the smallest key ending in ToolCall, so the choice does not depend on the order of the
  // fields: with readToolCall and editToolCall present, editToolCall wins. The pointer refers into
  // the line, which must stay unchanged while it is used.
  const bj::key_value_pair* record = nullptr;
  for (const auto& entry : call->as_object())
    if (entry.key().ends_with("ToolCall") && (record == nullptr || entry.key() < record->key()))
      record = &entry;
  if (record == nullptr) return Unknown{line};
  const std::string subtype = text_of(member(line, "subtype"));
  std::string id = text_of(member(line, "call_id"));
  if (subtype == "started")
    return ToolUseStart{std::move(id), std::string(record->key()), record->value(), std::nullopt};
  if (subtype == "completed") {
    const bj::value* result = member(record->value(), "result");
    // A result is an error only if it has an error member and no success member. With both, with
    // neither, or with no result at all, the call is not marked as failed.
    bool is_error = result != nullptr && member(result, "success") == nullptr &&
                    member(result, "error") != nullptr;
    return ToolResult{std::move(id), result != nullptr ? json::to_text(*result) : std::string(),
                      is_error, std::nullopt};
  }
  return SystemEvent{"cursor_tool_call_" + subtype, line};
}

AgentEvent cursor_line(const bj::value& line, std::string_view type) {
  if (type == "system") {
    const std::string subtype = text_of(member(line, "subtype"));
    if (subtype == "init")
      return SessionStart{text_of(member(line, "session_id")), AgentId::Cursor,
                          text_of(member(line, "model"), "unknown"),
                          optional_text(member(line, "cwd")), std::nullopt};
    return SystemEvent{"cursor_system_" + subtype, line};
  }
  if (type == "assistant") {
    // Only a line with timestamp_ms and without model_call_id is taken as a piece of the answer.
    // Any other assistant line is kept as a system event, so its text is not added to the answer.
    if (member(line, "timestamp_ms") == nullptr || member(line, "model_call_id") != nullptr)
      return SystemEvent{"cursor_assistant_flush", line};
    std::string text;
    const bj::value* content = at_pointer(line, "/message/content");
    if (content != nullptr && content->is_array() && !content->as_array().empty()) {
      // Only the first content part is read, and later parts are ignored. If it is not a text
      // part, the delta is still sent, with empty text.
      const bj::value& first = content->as_array().front();
      if (text_of(member(first, "type")) == "text") text = text_of(member(first, "text"));
    }
    return AssistantDelta{std::move(text), std::nullopt};
  }
  if (type == "user") return SystemEvent{"cursor_user_echo", line};
  if (type == "tool_call") return cursor_tool_call(line);
  if (type == "result") {
    const bj::value* usage = member(line, "usage");
    const bj::value* is_error = member(line, "is_error");
    // The order of the checks matters: the pointer is tested before it is followed, and the kind
    // before as_bool, which throws on a value that is not a boolean. The string "false" is
    // therefore indeterminate, not a success.
    ResultSubtype subtype =
        is_error == nullptr
            ? outcome(Kind::Indeterminate, "is-error-absent", VendorDisposition::Unknown)
        : !is_error->is_bool()
            ? outcome(Kind::Indeterminate, "is-error-non-boolean", VendorDisposition::Unknown)
        : is_error->as_bool()
            ? outcome(Kind::NonRetryableFailure, "is_error", VendorDisposition::IsTheFailure)
            : ResultSubtype::success();
    return result_of(std::move(subtype), unsigned_of(member(usage, "inputTokens")),
                     unsigned_of(member(usage, "outputTokens")),
                     unsigned_of(member(line, "duration_ms")));
  }
  return Unknown{line};
}

// Types reported as system events without further reading. They are compared whole, so
// assistant.message is a notice while assistant.message_delta, handled earlier, supplies the
// answer text. The array size must grow with the list: an extra entry does not compile, and a
// missing one would leave an empty name that matches an empty type.
constexpr std::array<std::string_view, 25> kCopilotNotices = {
    "session.mcp_server_status_changed",
    "session.mcp_servers_loaded",
    "session.skills_loaded",
    "session.custom_agents_updated",
    "session.auto_mode_resolved",
    "session.tools_updated",
    "session.usage_checkpoint",
    "user.message",
    "assistant.turn_start",
    "assistant.turn_end",
    "assistant.message_start",
    "assistant.message",
    "assistant.reasoning",
    "assistant.tool_call_delta",
    "assistant.idle",
    "model.call_start",
    "model.call_finished",
    "model.call_final_result",
    // Written by the running program besides the ones above; notices only.
    "session.info",
    "session.background_tasks_changed",
    "session.mcp_server_tools_loaded",
    "tool.shell_output",
    "tool.execution_partial_result",
    "model.call_failure",
    "assistant.turn_retry",
};

AgentEvent copilot_line(const bj::value& line, std::string_view type) {
  const bj::value* data = member(line, "data");
  if (type == "assistant.message_delta")
    return AssistantDelta{text_of(member(data, "deltaContent")), std::nullopt};
  if (type == "assistant.reasoning_delta")
    return Reasoning{text_of(member(data, "deltaContent")), std::nullopt, std::nullopt};
  if (type == "tool.execution_start")
    return ToolUseStart{text_of(member(data, "toolCallId")), text_of(member(data, "toolName")),
                        value_of(member(data, "arguments")), std::nullopt};
  if (type == "tool.execution_complete") {
    // The output is the content of the result, or the error member when there is no such content.
    // The failure flag does not follow from that choice: it is set only by a success member that
    // is the boolean false.
    const bj::value* output = member(member(data, "result"), "content");
    if (output == nullptr) output = member(data, "error");
    const bj::value* success = member(data, "success");
    return ToolResult{text_of(member(data, "toolCallId")), text_or_json(output),
                      success != nullptr && success->is_bool() && !success->as_bool(),
                      std::nullopt};
  }
  if (type == "session.error") {
    // An authentication failure asks the user to sign in again, as the other
    // programs' sign-in failures do.
    std::optional<std::string> kind;
    if (text_of(member(data, "errorType")) == "authentication") kind = "auth_expired";
    return ErrorEvent{text_of(member(data, "message")), false, std::move(kind)};
  }
  if (type == "result") {
    const bj::value* code = member(line, "exitCode");
    // The exit code may be stored signed or unsigned, so each accessor is called only after its
    // kind is checked. 0 is a success, while 2 and -1 are failures. A missing code, a string, a
    // floating-point number or 9223372036854775808, one past the signed maximum, is indeterminate.
    ResultSubtype subtype =
        code == nullptr || !(code->is_int64() || code->is_uint64())
            ? outcome(Kind::Indeterminate, "exit-code-unreadable", VendorDisposition::Unknown)
        : code->is_uint64() && code->as_uint64() > static_cast<std::uint64_t>(INT64_MAX)
            ? outcome(Kind::Indeterminate, "exit-code-unreadable", VendorDisposition::Unknown)
        : (code->is_int64() ? code->as_int64() == 0 : code->as_uint64() == 0)
            ? ResultSubtype::success()
            : outcome(Kind::NonRetryableFailure, "exit-code-nonzero",
                      VendorDisposition::IsTheFailure);
    // Token counts are not read from this line and are reported as 0.
    return result_of(std::move(subtype), 0, 0,
                     unsigned_of(at_pointer(line, "/usage/sessionDurationMs")));
  }
  for (auto notice : kCopilotNotices)
    if (notice == type) {
      // Dots become underscores, so session.info is reported as copilot_session_info.
      std::string subtype = "copilot_" + std::string(type);
      for (char& c : subtype)
        if (c == '.') c = '_';
      return SystemEvent{std::move(subtype), line};
    }
  return Unknown{line};
}

AgentEvent droid_line(const bj::value& line, std::string_view type) {
  if (type == "system") {
    const std::string subtype = text_of(member(line, "subtype"));
    if (subtype == "init")
      return SessionStart{text_of(member(line, "session_id")), AgentId::Droid,
                          text_of(member(line, "model"), "unknown"),
                          optional_text(member(line, "cwd")), std::nullopt};
    return SystemEvent{"droid_system_" + subtype, line};
  }
  if (type == "message") {
    const std::string role = text_of(member(line, "role"));
    if (role == "assistant") return AssistantDelta{text_of(member(line, "text")), std::nullopt};
    if (role == "user") return SystemEvent{"droid_user_echo", line};
    return SystemEvent{"droid_message_" + role, line};
  }
  if (type == "tool_call") {
    std::string name = text_of(member(line, "toolName"));
    // toolId stands in only when toolName is missing or not text, which the default from text_of
    // alone would not reveal.
    if (!optional_text(member(line, "toolName"))) name = text_of(member(line, "toolId"));
    return ToolUseStart{text_of(member(line, "id")), std::move(name),
                        value_of(member(line, "parameters")), std::nullopt};
  }
  if (type == "tool_result") {
    const bj::value* is_error = member(line, "isError");
    // Only the boolean true marks a failure; a missing isError or one of another kind does not.
    return ToolResult{text_of(member(line, "id")), text_or_json(member(line, "value")),
                      is_error != nullptr && is_error->is_bool() && is_error->as_bool(),
                      std::nullopt};
  }
  if (type == "completion") {
    const bj::value* usage = member(line, "usage");
    // The completion line is reported as a success by its type alone, with no status field
    // consulted.
    return result_of(ResultSubtype::success(), unsigned_of(member(usage, "input_tokens")),
                     unsigned_of(member(usage, "output_tokens")),
                     unsigned_of(member(line, "durationMs")));
  }
  return Unknown{line};
}

}  // namespace

AgentEvent translate_gemini_stream_line(std::string_view line) {
  return translate(line, gemini_line);
}

AgentEvent translate_cursor_stream_line(std::string_view line) {
  return translate(line, cursor_line);
}

AgentEvent translate_copilot_json_line(std::string_view line) {
  return translate(line, copilot_line);
}

AgentEvent translate_droid_stream_line(std::string_view line) {
  return translate(line, droid_line);
}

// Deserializing comes first because any valid JSON would satisfy the plain parse and end up as
// Unknown. The line is parsed a second time only when it is not a known event, and raw text is the
// last resort.
AgentEvent translate_native_event_line(std::string_view line) {
  if (auto event = deserialize_agent_event(line)) return std::move(*event);
  auto parsed = json::parse(line);
  if (parsed) return Unknown{std::move(*parsed)};
  return line_as_text(line);
}

}  // namespace qb::agents
