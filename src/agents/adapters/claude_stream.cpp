/*
 * Turns one line of Claude's streamed JSON output into at most one AgentEvent, keeping no state
 * from line to line. translate_claude_line parses the line, dispatches on its `type` and hands the
 * document to a builder, which reads it through the null-tolerant member helpers and moves out
 * larger parts the event keeps. JSON that fits no builder becomes an Unknown event holding the
 * whole line, and an empty result means the line did not parse. unparsed_line_event can hold such
 * a line as text. The last functions prepare command-line arguments and clip long texts.
 */
#include "agents/adapters/claude_stream.h"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "agents/plan/plan_bullet.h"
#include "agents/plan/plan_items.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;
using namespace qb::events;

constexpr std::string_view kAuthExpiredMessage = "Claude sign-in expired. Reconnect to continue.";

// A missing or mistyped member reads as its default throughout.

const bj::value* member(const bj::value* v, std::string_view key) {
  // Null in gives null out, so nested lookups such as message then content need no check between
  // them.
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

const bj::value* member(const bj::value& v, std::string_view key) {
  return member(&v, key);
}

// The parsed line belongs to the translation: what an event keeps of it is
// moved out, never copied.
bj::value* member(bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

bj::value* member(bj::value& v, std::string_view key) {
  return member(&v, key);
}

std::string text_of(const bj::value* v, std::string_view def = {}) {
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::string(def);
}

std::optional<std::string> optional_text(const bj::value* v) {
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

std::optional<std::string> non_empty_text(const bj::value* v) {
  if (v != nullptr && v->is_string() && !v->as_string().empty()) return std::string(v->as_string());
  return std::nullopt;
}

// The key stays in its parent with a moved-from value, so read whatever else is needed from it
// first.
bj::value taken(bj::value* v) {
  return v != nullptr ? std::move(*v) : bj::value(nullptr);
}

bool bool_of(const bj::value* v) {
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Accepts whole numbers however the parser stored them: 12 and 12.0 give 12, while 12.5, -3 and
// text give 0.
std::uint64_t unsigned_of(const bj::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->as_int64());
  if (v->is_double()) {
    double d = v->as_double();
    // The last bound is 2^64. Converting a double at or above it to uint64_t is undefined, as it
    // is for NaN and infinity.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

std::optional<double> number_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return std::nullopt;
}

// Empties raw, so it belongs in a return statement: pointers taken into raw earlier must not be
// used afterwards.
Unknown unknown(bj::value& raw) {
  return Unknown{std::move(raw)};
}

// Lines split at '\n' with a '\r' before it dropped; a final line end opens no
// empty line, and an empty text has none.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    std::string_view line =
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // A '\r' with no '\n' after it is text and stays: `a\r\nb\r` gives `a` and `b\r`.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return lines;
}

std::uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Recognises only the failures that have their own event code. For a rejected model the type and
// the message must both fit: `invalid_request_error` with `Model x is not available` matches, the
// same message under a type such as `api_error` does not. An empty result tells the caller to go
// on translating the line in its usual way.
std::optional<ErrorEvent> provider_error(std::string_view type, std::string_view message) {
  if (type == "authentication_error")
    return ErrorEvent{std::string(kAuthExpiredMessage), true, std::string("auth_expired")};
  std::string lower = ascii_lower(message);
  bool mentions_model = contains(lower, "model");
  bool rejected =
      (type == "not_found_error" && mentions_model) ||
      ((type == "invalid_request_error" || type == "permission_error") && mentions_model &&
       (contains(lower, "not supported") || contains(lower, "does not have access") ||
        contains(lower, "not available")));
  if (rejected) return ErrorEvent{std::string(message), true, std::string("model_rejected")};
  return std::nullopt;
}

AgentEvent plan_event(const bj::value* input) {
  std::string plan = text_of(member(input, "plan"));
  std::vector<PlanItem> items;
  if (!plan.empty()) {
    items = parse_plan_items(plan);
  } else {
    // A missing or empty plan still yields one default item, so the event's list is not empty.
    items.push_back(PlanItem{});
  }
  return Plan{std::move(items), std::nullopt};
}

// Without all three texts there is no edit to show, and tool_use_event falls back to a plain
// ToolUseStart. The counts are whole line counts of both sides, not a diff: replacing `a`, `b` by
// `a`, `c`, `d` gives 2 deletions and 3 additions, the unchanged `a` included. An empty new_string
// gives 0 additions.
std::optional<AgentEvent> edit_event(const bj::value* input) {
  const bj::value* path = member(input, "file_path");
  const bj::value* old_text = member(input, "old_string");
  const bj::value* new_text = member(input, "new_string");
  if (path == nullptr || !path->is_string() || old_text == nullptr || !old_text->is_string() ||
      new_text == nullptr || !new_text->is_string())
    return std::nullopt;
  FileEdit edit;
  edit.path = std::string(path->as_string());
  DiffHunk hunk;
  hunk.path = edit.path;
  hunk.old_lines = text_lines(old_text->as_string());
  hunk.new_lines = text_lines(new_text->as_string());
  hunk.start_line = 1;
  edit.deletions = count32(hunk.old_lines.size());
  edit.additions = count32(hunk.new_lines.size());
  edit.hunks.push_back(std::move(hunk));
  return edit;
}

AgentEvent subagent_spawned(std::string id, const bj::value* input) {
  std::optional<std::string> description = optional_text(member(input, "description"));
  // The prompt stands in only for a missing or mistyped description. An empty description is not
  // replaced; it is dropped below.
  if (!description) description = optional_text(member(input, "prompt"));
  if (description && description->empty()) description.reset();
  SubagentActivity activity;
  activity.parent_tool_use_id = std::move(id);
  activity.phase = SubagentPhase::Spawned;
  activity.description = clip_chars(description, kSubagentTextLimit);
  activity.subagent_type =
      clip_chars(non_empty_text(member(input, "subagent_type")), kSubagentTextLimit);
  return activity;
}

AgentEvent tool_use_event(bj::value& block) {
  std::string id = text_of(member(block, "id"));
  std::string name = text_of(member(block, "name"));
  bj::value* input = member(block, "input");
  if (name == "ExitPlanMode") return plan_event(input);
  if (name == "Edit") {
    if (auto edit = edit_event(input)) return std::move(*edit);
  }
  // The program names its sub-agent tool "Agent" on the wire, "Task" in older
  // releases and still in its tool list.
  if (name == "Task" || name == "Agent") return subagent_spawned(std::move(id), input);
  return ToolUseStart{std::move(id), std::move(name), taken(input), std::nullopt};
}

// Checks the two error forms before ordinary content, since a failed call can also carry text that
// would otherwise be shown as the model's reply. An error kind that neither form handles goes on
// to that ordinary path. After the checks the first content block alone decides the event.
AgentEvent assistant_event(bj::value& raw) {
  bj::value* content = member(member(raw, "message"), "content");
  // A failed model call comes back as a synthetic assistant message that names
  // the API error; the ones the studio acts on (sign-in, rejected model) become
  // the same error events as a stand-alone error line.
  if (const bj::value* api_type = member(raw, "api_error_type");
      api_type != nullptr && api_type->is_string()) {
    std::string message = text_of(member(raw, "error"));
    if (content != nullptr && content->is_array() && !content->as_array().empty()) {
      const bj::value& first = content->as_array().front();
      // The first block's text replaces the error member as the message, which matters because
      // provider_error searches it for words.
      if (text_of(member(first, "type")) == "text") message = text_of(member(first, "text"));
    }
    if (auto error = provider_error(api_type->as_string(), message)) return std::move(*error);
  }
  // Claude Code 2.1 marks the same message `is_api_error_message` and names
  // the failure in `error`; its result then reads "success" with is_error.
  if (bool_of(member(raw, "is_api_error_message"))) {
    std::string message = text_of(member(raw, "error"));
    if (content != nullptr && content->is_array() && !content->as_array().empty()) {
      const bj::value& first = content->as_array().front();
      if (text_of(member(first, "type")) == "text") message = text_of(member(first, "text"));
    }
    // Read again from raw, because message may by now hold the block's text.
    const std::string kind = text_of(member(raw, "error"));
    if (kind == "authentication_failed")
      return ErrorEvent{std::string(kAuthExpiredMessage), true, std::string("auth_expired")};
    if (kind == "model_not_found")
      return ErrorEvent{std::move(message), true, std::string("model_rejected")};
  }
  if (content == nullptr || !content->is_array() || content->as_array().empty())
    return unknown(raw);
  bj::value& block = content->as_array().front();
  std::string type = text_of(member(block, "type"));
  if (type == "text") return AssistantDelta{text_of(member(block, "text")), std::nullopt};
  if (type == "thinking") {
    const bj::value* thinking = member(block, "thinking");
    std::string text = thinking != nullptr && thinking->is_string()
                           ? std::string(thinking->as_string())
                           : text_of(member(block, "text"));
    return Reasoning{std::move(text), optional_text(member(block, "signature")), std::nullopt};
  }
  if (type == "tool_use") return tool_use_event(block);
  if (type == "fallback") return SystemEvent{"model_fallback", std::move(raw)};
  return unknown(raw);
}

AgentEvent user_event(bj::value& raw) {
  const bj::value* content = member(member(raw, "message"), "content");
  // Text content is reported only for the model-change echo, `<local-command-stdout>Set model to
  // ...`, with white space after the tag allowed. Other text content fails the array check below
  // and becomes Unknown.
  if (content != nullptr && content->is_string()) {
    std::string_view text = content->as_string();
    constexpr std::string_view kEcho = "<local-command-stdout>";
    if (text.starts_with(kEcho) &&
        trim_start_white_space(text.substr(kEcho.size())).starts_with("Set model to")) {
      return SystemEvent{"local_command_echo", bj::object{{"text", content->as_string()}}};
    }
  }
  if (content == nullptr || !content->is_array() || content->as_array().empty())
    return unknown(raw);
  const bj::value& block = content->as_array().front();
  std::string type = text_of(member(block, "type"));
  if (type == "tool_result") {
    const bj::value* output = member(block, "content");
    std::string text;
    // Structured output is kept as its JSON text; a missing content gives an empty string.
    if (output != nullptr)
      text = output->is_string() ? std::string(output->as_string()) : json::to_text(*output);
    return ToolResult{text_of(member(block, "tool_use_id")), std::move(text),
                      bool_of(member(block, "is_error")), std::nullopt};
  }
  if (type == "text")
    return SystemEvent{"user_text_echo", bj::object{{"text", text_of(member(block, "text"))}}};
  return unknown(raw);
}

// The order of the checks carries the meaning. error_during_execution is tested before is_error,
// so such a run counts as Interrupted even when is_error is set; is_error is tested before
// `success`, so `success` with is_error true is a NonRetryableFailure. A code outside these cases
// is Indeterminate and its result text is left out.
ResultSubtype result_subtype(const bj::value& raw) {
  const bj::value* subtype = member(raw, "subtype");
  bool is_error = bool_of(member(raw, "is_error"));
  std::optional<std::string> text = optional_text(member(raw, "result"));
  using K = ResultSubtype::Kind;
  if (subtype == nullptr)
    return ResultSubtype::with_outcome(
        K::Indeterminate, {"missing-subtype", std::nullopt, VendorDisposition::Unknown});
  if (!subtype->is_string())
    return ResultSubtype::with_outcome(
        K::Indeterminate, {"non-string-subtype", std::nullopt, VendorDisposition::Unknown});
  std::string code(subtype->as_string());
  if (code == "error_during_execution")
    return ResultSubtype::with_outcome(K::Interrupted,
                                       {code, text, VendorDisposition::PrecededTheFailure});
  if (is_error)
    return ResultSubtype::with_outcome(K::NonRetryableFailure,
                                       {code, text, VendorDisposition::IsTheFailure});
  if (code == "success") return ResultSubtype::success();
  return ResultSubtype::with_outcome(K::Indeterminate,
                                     {code, std::nullopt, VendorDisposition::Unknown});
}

AgentEvent result_event(const bj::value& raw) {
  ResultEvent result;
  result.subtype = result_subtype(raw);
  const bj::value* usage = member(raw, "usage");
  result.input_tokens = unsigned_of(member(usage, "input_tokens"));
  result.output_tokens = unsigned_of(member(usage, "output_tokens"));
  std::optional<double> cost = number_of(member(raw, "total_cost_usd"));
  result.total_cost_usd = cost && std::isfinite(*cost) ? *cost : 0.0;
  result.duration_ms = unsigned_of(member(raw, "duration_ms"));
  return result;
}

AskUserOption ask_option(const bj::value& option) {
  AskUserOption out;
  out.label = text_of(member(option, "label"));
  out.description = text_of(member(option, "description"));
  constexpr std::string_view kRecommended = "Recommended:";
  std::string_view text = trim_start_white_space(out.description);
  if (text.starts_with(kRecommended)) {
    // text points into out.description, so the new string must be built in full before the
    // assignment overwrites it. `Recommended: Use tabs` leaves `Use tabs`.
    out.description = std::string(trim_start_white_space(text.substr(kRecommended.size())));
    out.recommended = true;
  }
  return out;
}

// A malformed question or option becomes an entry with blank texts rather than being skipped, so
// positions match the list Claude sent.
AgentEvent ask_user_event(std::string request_id, const bj::value& request) {
  AskUserQuestion ask;
  ask.request_id = std::move(request_id);
  ask.tool_use_id = text_of(member(request, "tool_use_id"));
  const bj::value* questions = member(member(request, "input"), "questions");
  if (questions != nullptr && questions->is_array()) {
    for (const bj::value& q : questions->as_array()) {
      AskUserQuestionItem item;
      item.question = text_of(member(q, "question"));
      item.header = text_of(member(q, "header"));
      item.multi_select = bool_of(member(q, "multiSelect"));
      if (const bj::value* options = member(q, "options"); options && options->is_array())
        for (const bj::value& option : options->as_array())
          item.options.push_back(ask_option(option));
      ask.questions.push_back(std::move(item));
    }
  }
  return ask;
}

PermissionKind permission_kind(std::string_view tool) {
  if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit") return PermissionKind::Edit;
  if (tool == "Bash" || tool == "PowerShell") return PermissionKind::Bash;
  return PermissionKind::AskUser;
}

AgentEvent control_request_event(bj::value& raw) {
  std::string request_id = text_of(member(raw, "request_id"));
  bj::value* request = member(raw, "request");
  if (request == nullptr) return unknown(raw);
  std::string subtype = text_of(member(request, "subtype"));
  if (subtype != "can_use_tool") return SystemEvent{"control_request." + subtype, std::move(raw)};

  std::string tool = text_of(member(request, "tool_name"));
  // The question tool arrives as a permission check too, but its questions have to be shown, so it
  // leaves before a PermissionRequest is built.
  if (tool == "AskUserQuestion") return ask_user_event(std::move(request_id), *request);

  PermissionRequest permission;
  permission.tool_use_id = text_of(member(request, "tool_use_id"));
  permission.id = permission.tool_use_id;
  // The two ids serve different steps: deliver_settled_permission looks for a parked entry by
  // tool_use_id and puts request_id in the control response.
  permission.request_id = std::move(request_id);
  permission.input = taken(member(request, "input"));
  permission.description = optional_text(member(request, "description"));
  // The kind must be worked out before tool is moved from on the next line.
  permission.kind = permission_kind(tool);
  permission.tool = std::move(tool);
  if (const bj::value* list = member(request, "permission_suggestions"); list && list->is_array()) {
    std::vector<PermissionSuggestion> suggestions;
    for (const bj::value& s : list->as_array())
      suggestions.push_back({text_of(member(s, "type")), optional_text(member(s, "mode")),
                             optional_text(member(s, "destination"))});
    permission.permission_suggestions = std::move(suggestions);
  }
  return permission;
}

AgentEvent tool_progress_event(const bj::value& raw) {
  ToolProgress progress;
  progress.tool_use_id = text_of(member(raw, "tool_use_id"));
  progress.tool_name = text_of(member(raw, "tool_name"));
  progress.parent_tool_use_id = non_empty_text(member(raw, "parent_tool_use_id"));
  progress.heartbeat = bool_of(member(raw, "heartbeat"));
  std::optional<double> elapsed = number_of(member(raw, "elapsed_time_seconds"));
  // Unlike unsigned_of this drops the fraction, so 12.7 becomes 12, and a value of 2^64 or more
  // clamps to the maximum. A negative or missing time leaves the field's default.
  if (elapsed && std::isfinite(*elapsed) && *elapsed >= 0) {
    progress.elapsed_seconds = *elapsed >= 18446744073709551616.0
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(*elapsed);
  }
  return progress;
}

// Leaves raw untouched, so that translate_claude_line can still wrap the line in Unknown when no
// known failure matches.
std::optional<AgentEvent> error_event(const bj::value& raw) {
  const bj::value* error = member(raw, "error");
  std::string type = text_of(member(error, "type"));
  std::string message = text_of(member(error, "message"));
  if (auto event = provider_error(type, message)) return std::move(*event);
  return std::nullopt;
}

}  // namespace

std::optional<AgentEvent> translate_claude_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  bj::value& raw = *parsed;

  const bj::value* type_value = member(raw, "type");
  if (type_value == nullptr || !type_value->is_string()) return unknown(raw);
  // A view into raw that must not be read once raw has been moved from, so a branch that moves raw
  // has to return.
  std::string_view type = type_value->as_string();

  // Must come before the assistant and user branches: a line with a parent tool id belongs to a
  // sub-agent, and its content would otherwise appear as the main conversation. Only the activity
  // is reported; the content is dropped.
  if (type == "assistant" || type == "user") {
    if (auto parent = non_empty_text(member(raw, "parent_tool_use_id")))
      return SubagentActivity{std::move(*parent), SubagentPhase::Active, std::nullopt,
                              std::nullopt};
  }
  if (type == "system") {
    std::string subtype = text_of(member(raw, "subtype"));
    // Only init opens a session; a missing model reads as `unknown`, while a missing cwd stays
    // unset. Other system lines pass through whole under their subtype.
    if (subtype == "init") {
      SessionStart start;
      start.session_id = text_of(member(raw, "session_id"));
      start.agent_id = AgentId::Claude;
      start.model = text_of(member(raw, "model"), "unknown");
      start.cwd = optional_text(member(raw, "cwd"));
      return start;
    }
    return SystemEvent{std::move(subtype), std::move(raw)};
  }
  if (type == "assistant") return assistant_event(raw);
  if (type == "user") return user_event(raw);
  if (type == "result") return result_event(raw);
  if (type == "control_request") return control_request_event(raw);
  if (type == "control_response") return SystemEvent{"control_response", std::move(raw)};
  if (type == "tool_progress") return tool_progress_event(raw);
  if (type == "stream_event") return StreamEvent{taken(member(raw, "event"))};
  if (type == "rate_limit_event") return SystemEvent{"rate_limit_event", std::move(raw)};
  // A background sub-agent's completion; tracked downstream with the
  // "task_started" and "background_tasks_changed" system lines.
  if (type == "task_notification") return SystemEvent{"task_notification", std::move(raw)};
  if (type == "error") {
    if (auto event = error_event(raw)) return event;
  }
  return unknown(raw);
}

// Wraps the line's text as a JSON string, so it travels as the same Unknown event that
// unrecognised JSON gets.
AgentEvent unparsed_line_event(std::string_view line) {
  return Unknown{bj::value(bj::string_view(line.data(), line.size()))};
}

// The file replaces the inline text but does not stand by itself: with prompt_file set and prompt
// unset, nothing is added. Option and value are separate arguments, so the value gets no quoting
// here.
void push_claude_system_prompt_args(std::vector<std::string>& args,
                                    const std::optional<std::string>& prompt,
                                    const std::optional<std::string>& prompt_file) {
  if (!prompt) return;
  if (prompt_file) {
    args.emplace_back("--append-system-prompt-file");
    args.push_back(*prompt_file);
  } else {
    args.emplace_back("--append-system-prompt");
    args.push_back(*prompt);
  }
}

// Counts the UTF-16 units of a UTF-8 argument, plus 2 to start with and 1 more for each quote or
// backslash. For `a"é` that is 2 + 1 + 2 + 1 = 6, and an empty argument gives 2.
std::size_t claude_arg_length(std::string_view arg) {
  std::size_t n = 2;
  for (char c : arg) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      n += 1;
      if (c == '"' || c == '\\') n += 1;
    } else if (b <= 0xBF) {
      // continuation byte: counted with its lead
    } else if (b <= 0xEF) {
      n += 1;
    } else {
      n += 2;
    }
  }
  return n;
}

// Counts UTF-8 characters but cuts by bytes, so a multi-byte character is not split: `aéb` with a
// limit of 2 keeps the 3 bytes of `aé`. A limit of 0 gives an empty string, while an unset text
// stays unset.
std::optional<std::string> clip_chars(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::size_t at = 0;
  std::size_t chars = 0;
  const std::string& s = *text;
  while (at < s.size() && chars < limit) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  return s.substr(0, at);
}

}  // namespace qb::agents
