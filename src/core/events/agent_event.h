#pragma once
// One event of an agent turn: the vocabulary in which adapters, the role-turn
// task and the front end speak about a running agent program. It crosses
// every boundary as one JSON text {"type":"<tag>","data":{...}} whose bytes
// are fixed: members in the order of their rows in core/events/
// agent_event_table.h (which also gives their names), absent optionals left
// out, free JSON values with their keys sorted at every depth.
//
//   std::string line = agent_event_to_json(AssistantDelta{"hi", AgentId::Codex});
//   // {"type":"assistantDelta","data":{"text":"hi","agentId":"codex"}}
//   Result<AgentEvent> back = deserialize_agent_event(line);

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent_ids/agent_id.h"
#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"
#include "util/error.h"
#include "util/json/fwd.h"

namespace qb::json {
class Reader;
}

namespace qb::events {

using JsonValue = boost::json::value;

struct SessionStart {
  std::string session_id;
  AgentId agent_id = AgentId::Claude;
  std::string model;
  std::optional<std::string> cwd;
  std::optional<std::string> provider_id;
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};

struct AssistantDelta {
  std::string text;
  std::optional<AgentId> agent_id;
  friend bool operator==(const AssistantDelta&, const AssistantDelta&) = default;
};

struct Reasoning {
  std::string text;
  std::optional<std::string> signature;
  std::optional<AgentId> agent_id;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct ToolUseStart {
  std::string id;
  std::string name;
  JsonValue input;
  std::optional<AgentId> agent_id;
  friend bool operator==(const ToolUseStart&, const ToolUseStart&) = default;
};

struct ToolUseDelta {
  std::string id;
  JsonValue partial_input;
  std::optional<AgentId> agent_id;
  friend bool operator==(const ToolUseDelta&, const ToolUseDelta&) = default;
};

struct ToolResult {
  std::string id;
  std::string output;
  bool is_error = false;
  std::optional<AgentId> agent_id;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct PermissionRequest {
  std::string id;
  std::string tool;
  JsonValue input;
  PermissionKind kind = PermissionKind::Edit;
  std::string request_id;
  std::optional<std::string> description;
  std::optional<std::vector<PermissionSuggestion>> permission_suggestions;
  std::string tool_use_id;
  std::optional<AgentId> agent_id;
  std::optional<std::string> session_id;
  std::optional<RiskTier> risk_tier;
  std::optional<AutoAnswer> auto_answer;
  std::optional<HopVerdict> hop_verdict;
  std::optional<OutsideNote> outside_project;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

struct Plan {
  std::vector<PlanItem> items;
  std::optional<AgentId> agent_id;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct Shell {
  std::string command;
  std::string output;
  std::optional<std::int32_t> exit_code;  // always written, null when none
  std::optional<AgentId> agent_id;
  friend bool operator==(const Shell&, const Shell&) = default;
};

struct FileEdit {
  std::string path;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::vector<DiffHunk> hunks;
  std::optional<AgentId> agent_id;
  std::optional<std::string> card_id;
  std::optional<std::string> session_id;
  friend bool operator==(const FileEdit&, const FileEdit&) = default;
};

struct ResultEvent {
  ResultSubtype subtype;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double total_cost_usd = 0;  // finite: a non-finite cost is written null and cannot be read back
  std::uint64_t duration_ms = 0;
  std::optional<AgentId> agent_id;
  std::optional<std::string> seat_key;
  std::optional<std::string> run_id;
  std::optional<std::string> card_id;
  std::optional<std::string> session_id;
  friend bool operator==(const ResultEvent&, const ResultEvent&) = default;
};

// The "error" variant; this and ResultEvent are named apart from qb::Error and
// qb::Result of the error model.
struct ErrorEvent {
  std::string message;
  bool recoverable = false;
  std::optional<std::string> error_kind;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

struct SystemEvent {
  std::string subtype;
  JsonValue raw;
  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

struct StreamEvent {
  JsonValue event;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct Unknown {
  JsonValue raw;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

struct HandoffEvent {
  RoleId from_role_id = RoleId::lead();
  RoleId to_role_id = RoleId::lead();
  AgentId from_agent_id = AgentId::Claude;
  AgentId to_agent_id = AgentId::Claude;
  HandoffRuleId trigger_rule_id = HandoffRuleId::LeadPlan;
  std::optional<std::string> reason;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> card_id;
  bool returned = false;  // written only when true
  friend bool operator==(const HandoffEvent&, const HandoffEvent&) = default;
};

struct AskUserQuestion {
  std::string request_id;
  std::string tool_use_id;
  std::vector<AskUserQuestionItem> questions;
  std::optional<std::string> session_id;
  std::optional<AutoAnswer> auto_answer;
  std::optional<HopVerdict> hop_verdict;
  friend bool operator==(const AskUserQuestion&, const AskUserQuestion&) = default;
};

struct SubagentActivity {
  std::string parent_tool_use_id;
  SubagentPhase phase = SubagentPhase::Spawned;
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  friend bool operator==(const SubagentActivity&, const SubagentActivity&) = default;
};

struct Liveness {
  std::uint64_t elapsed_seconds = 0;
  friend bool operator==(const Liveness&, const Liveness&) = default;
};

struct ToolProgress {
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> parent_tool_use_id;
  std::uint64_t elapsed_seconds = 0;
  bool heartbeat = false;
  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};

// The variants in declaration order: the index is the variant's number.
using AgentEvent = std::variant<SessionStart, AssistantDelta, Reasoning, ToolUseStart, ToolUseDelta,
                                ToolResult, PermissionRequest, Plan, Shell, FileEdit, ResultEvent,
                                ErrorEvent, SystemEvent, StreamEvent, Unknown, HandoffEvent,
                                AskUserQuestion, SubagentActivity, Liveness, ToolProgress>;

inline constexpr std::array<std::string_view, 20> kAgentEventTags = {"sessionStart",
                                                                     "assistantDelta",
                                                                     "reasoning",
                                                                     "toolUseStart",
                                                                     "toolUseDelta",
                                                                     "toolResult",
                                                                     "permissionRequest",
                                                                     "plan",
                                                                     "shell",
                                                                     "fileEdit",
                                                                     "result",
                                                                     "error",
                                                                     "systemEvent",
                                                                     "streamEvent",
                                                                     "unknown",
                                                                     "handoff",
                                                                     "askUserQuestion",
                                                                     "subagentActivity",
                                                                     "liveness",
                                                                     "toolProgress"};

std::string_view tag_of(const AgentEvent& event);

// Appends the event's JSON text; writing into memory cannot fail.
void serialize_agent_event(const AgentEvent& event, json::Writer& out);
// One plan item as events carry it: unset members left out.
void serialize_plan_item(const PlanItem& item, json::Writer& out);
// The event as one JSON text, the form of an event line and of a channel message.
std::string agent_event_to_json(const AgentEvent& event);

// One JSON text to an event, or the reader's error ending with
// " at line L column C". Pure: logs nothing.
qb::Result<AgentEvent> deserialize_agent_event(std::string_view text);
// The data of the `variant`-th variant at the reader (the text itself, with
// the reader standing at the data value).
bool deserialize_event_data(json::Reader& reader, std::size_t variant, AgentEvent& out);

}  // namespace qb::events
