/*
 * Turns loosely structured agent output into checked values: init lines, server lists, tool
 * commands, review findings, model names, step results and file paths. The readers are independent
 * and keep no state; note_reported_model alone updates a value, which its caller owns. Input of
 * the wrong shape gives an empty result rather than an exception, so callers can feed in lines
 * without testing them first.
 */
#include "agents/turn/stream_reading.h"

#include <boost/json.hpp>

#include <cctype>
#include <system_error>

#include "core/events/agent_event_names.h"
#include "util/text.h"

namespace qb::agents {

namespace {

constexpr std::size_t kFindingChars = 500;
constexpr std::size_t kStepErrorChars = 1000;

// Blank text counts as absent, which lets stage_step_outcome move on to its next source of a
// message.
std::optional<std::string> trimmed_cut(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(first_utf8_chars(trimmed, kStepErrorChars));
}

}  // namespace

// Blank lines are skipped, but the first line that is not a bullet ends the list. With the verdict
// at 0, {"FAIL", "- a", "", "- b", "done", "- c"} gives {"a", "b"}. A lone "- " is trimmed to "-"
// and ends it too.
std::vector<std::string> read_findings(const std::vector<std::string_view>& lines,
                                       std::size_t verdict_at, std::size_t max_count) {
  std::vector<std::string> findings;
  for (std::size_t i = verdict_at + 1; i < lines.size() && findings.size() < max_count; ++i) {
    const std::string_view trimmed = trim_white_space(lines[i]);
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with("- ")) break;
    findings.emplace_back(first_utf8_chars(trim_white_space(trimmed.substr(2)), kFindingChars));
  }
  return findings;
}

std::optional<boost::json::object> read_stream_init_line(std::string_view line) {
  boost::system::error_code ec;
  // The error-code overload keeps a line that is not JSON from throwing.
  auto value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return std::nullopt;
  auto& object = value.as_object();
  const auto* type = object.if_contains("type");
  const auto* subtype = object.if_contains("subtype");
  if (!type || !subtype || !type->is_string() || !subtype->is_string()) return std::nullopt;
  if (type->as_string() != "system" || subtype->as_string() != "init") return std::nullopt;
  // object refers into the local value, so without the explicit move the return would copy the
  // whole tree.
  return std::move(object);
}

// Entries without a usable name are dropped and the rest keep their order. A missing or non-string
// status becomes "unknown", so it never costs a server its place.
std::vector<McpServerStatus> named_mcp_servers(const boost::json::value& servers) {
  std::vector<McpServerStatus> named;
  if (!servers.is_array()) return named;
  for (const auto& entry : servers.as_array()) {
    if (!entry.is_object()) continue;
    const auto* name = entry.as_object().if_contains("name");
    if (!name || !name->is_string()) continue;
    std::string_view trimmed = trim_white_space(std::string_view(name->as_string()));
    if (trimmed.empty()) continue;
    const auto* status = entry.as_object().if_contains("status");
    named.push_back(McpServerStatus{
        std::string(trimmed),
        status && status->is_string() ? std::string(status->as_string()) : "unknown"});
  }
  return named;
}

std::optional<McpServerStatus> first_named_mcp_server(const boost::json::value& servers) {
  auto named = named_mcp_servers(servers);
  if (named.empty()) return std::nullopt;
  return std::move(named.front());
}

// Accepts both shapes of input: "ls" and {"command": "ls"} each give "ls".
std::optional<std::string> tool_command_text(const boost::json::value& input) {
  if (input.is_string()) return std::string(input.as_string());
  if (!input.is_object()) return std::nullopt;
  const auto* command = input.as_object().if_contains("command");
  if (!command || !command->is_string()) return std::nullopt;
  return std::string(command->as_string());
}

// A missing parent and an explicit null mean the same.
bool is_top_level_message(const boost::json::object& message) {
  const auto* parent = message.if_contains("parent_tool_use_id");
  return !parent || parent->is_null();
}

std::optional<std::string> message_type(const boost::json::object& message) {
  const auto* type = message.if_contains("type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string(type->as_string());
}

// Returns a name only when it changes current, so the caller can announce each change once. With
// current "a", " a " gives none, while "b" is stored and returned. Placeholders, meaning blank,
// "unknown" in any case or text starting with '<', leave current untouched.
std::optional<std::string> note_reported_model(std::string_view reported,
                                               std::optional<std::string>& current) {
  const std::string_view trimmed = trim_white_space(reported);
  if (trimmed.empty() || ascii_lower(trimmed) == "unknown" || trimmed.starts_with('<'))
    return std::nullopt;
  if (current == trimmed) return std::nullopt;
  current = std::string(trimmed);
  return current;
}

std::string first_200_chars(std::string_view text) {
  return std::string(first_utf8_chars(text, 200));
}

// " a \t b " becomes "a b". The casts are needed because std::isspace is undefined for negative
// char values, which UTF-8 bytes can be.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only trailing whitespace was left; stopping here avoids a space at the end.
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

StageStepOutcome stage_step_outcome(const events::ResultSubtype& subtype,
                                    const std::optional<std::string>& recorded_error) {
  using Kind = events::ResultSubtype::Kind;
  switch (subtype.kind) {
    case Kind::Success:
      return step_outcome::Ok{};
    case Kind::CompletedWithNoWork:
    case Kind::Interrupted:
    case Kind::RequiresAction:
      // The kind's number indexes the name table, so the enum and the table must keep the same
      // order.
      return step_outcome::Note{
          std::string(events::names::kResultSubtype.at(static_cast<std::size_t>(subtype.kind)))};
    case Kind::RetryableFailure:
    case Kind::NonRetryableFailure:
    case Kind::CapacityFailure:
    case Kind::Indeterminate:
      break;
  }
  // The result's own text wins, then the recorded error, then the fixed text, so a failed step has
  // a message even when both are blank.
  auto message = trimmed_cut(subtype.outcome.text);
  if (!message) message = trimmed_cut(recorded_error);
  return step_outcome::Failed{message.value_or(std::string(kStepErrorText))};
}

// Drops the four characters in front: \\?\C:\x becomes C:\x.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.starts_with(R"(\\?\)")) return std::filesystem::path(text.substr(4));
  return path;
}

// std::filesystem::canonical fails on a path that does not exist, so this climbs to the nearest
// ancestor that resolves and puts the rest back. If only /a/b exists, /a/b/c/d collects {d, c} and
// gives the resolved /a/b plus c/d, hence the reverse loop.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> tail;
  std::filesystem::path probe = path;
  for (;;) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(probe, ec);
    if (!ec) {
      std::filesystem::path out = strip_verbatim_prefix(canonical);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    const auto name = probe.filename();
    const auto parent = probe.parent_path();
    // Nothing left to climb: the input comes back unchanged, as for a relative path whose first
    // part does not exist.
    if (name.empty() || parent.empty() || parent == probe) return path;
    tail.push_back(name);
    probe = parent;
  }
}

}  // namespace qb::agents
