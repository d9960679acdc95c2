#pragma once
// Small pure readers the role-turn task applies to an agent's output: the
// findings under a failing verdict line, the Claude init line and its MCP
// server statuses, a tool call's command, the model an agent reports, the
// status word of a hop and the stage step a turn's result makes; and the one
// comparable form of a path that may not exist yet.
//
//   if (auto init = read_stream_init_line(line)) server = first_named_mcp_server(...);
//   auto step = stage_step_outcome(result.subtype, recorded_error);

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/orchestration/orchestration_state.h"
#include "core/events/agent_payloads.h"

namespace qb::agents {

inline constexpr std::size_t kFindingsMax = 20;

// The "- " lines after the verdict line at `verdict_at` (blank lines passed
// over, the first other line ends the list), each cut to 500 characters.
std::vector<std::string> read_findings(const std::vector<std::string_view>& lines,
                                       std::size_t verdict_at, std::size_t max_count);

// The line's object when it is {"type":"system","subtype":"init",...}.
std::optional<boost::json::object> read_stream_init_line(std::string_view line);

struct McpServerStatus {
  std::string name;
  std::string status;
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};
// Every entry with a name that is not blank, trimmed; its status, "unknown"
// when missing or not a string.
std::vector<McpServerStatus> named_mcp_servers(const boost::json::value& servers);
std::optional<McpServerStatus> first_named_mcp_server(const boost::json::value& servers);

// A string input is the command; an object's "command" string; else none.
std::optional<std::string> tool_command_text(const boost::json::value& input);

// No parent_tool_use_id, or a null one.
bool is_top_level_message(const boost::json::object& message);
std::optional<std::string> message_type(const boost::json::object& message);

// The trimmed report when it is a name (not blank, not "unknown" in any
// case, not starting with '<') and differs from `current`, which then
// becomes it; else none and nothing changes.
std::optional<std::string> note_reported_model(std::string_view reported,
                                               std::optional<std::string>& current);

std::string first_200_chars(std::string_view text);
std::string collapse_whitespace(std::string_view text);

// The status words of a hop's outcome.
using DispatchOutcome = OrchestrationStatus;
inline std::string_view dispatch_outcome_word(DispatchOutcome outcome) {
  return orchestration_status_text(outcome);
}

namespace step_outcome {
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace step_outcome
using StageStepOutcome = std::variant<step_outcome::Ok, step_outcome::Note, step_outcome::Failed>;

inline constexpr std::string_view kStepErrorText = "The step ended with an error.";

// A stage turn's result as the chain's step outcome: success is Ok; no work,
// interrupted and requires-action a Note naming the subtype; every failure
// Failed with the result's own error text, else the stage's recorded one
// (each trimmed, cut to 1000 characters), else kStepErrorText.
StageStepOutcome stage_step_outcome(const events::ResultSubtype& subtype,
                                    const std::optional<std::string>& recorded_error);

// The canonical form of the deepest existing ancestor, the missing tail
// appended again; the input unchanged when no ancestor exists.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
// Without a leading "\\?\".
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

template <typename Key, typename Value>
std::optional<Value> find_value_by_key(const std::vector<std::pair<Key, Value>>& pairs,
                                       const Key& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace qb::agents
