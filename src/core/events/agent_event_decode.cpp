// The one reader of agent events: the data that follows its tag is read in
// place, member by member, without building a tree; only free JSON values
// (tool input, raw program output) become trees.

#include <boost/json/value.hpp>

#include "core/events/agent_event.h"
#include "core/events/agent_event_names.h"
#include "util/json/reader.h"
#include "util/json/tagged.h"

namespace qb::events {

namespace {

using json::Members;
using json::Reader;

template <class E, std::size_t N>
bool read_enum(Reader& r, const std::array<std::string_view, N>& table, E& out) {
  std::size_t index = 0;
  if (!json::read_name(r, table, index)) return false;
  out = static_cast<E>(index);
  return true;
}

template <class E, std::size_t N>
bool read_enum(Reader& r, const std::array<std::string_view, N>& table, std::optional<E>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  return read_enum(r, table, out.emplace());
}

bool read_agent(Reader& r, AgentId& out) {
  return read_enum(r, kAgentIdWire, out);
}

bool read_agent(Reader& r, std::optional<AgentId>& out) {
  return read_enum(r, kAgentIdWire, out);
}

bool read_role(Reader& r, RoleId& out) {
  if (r.peek() != '"') return r.invalid_type("a string");
  std::string text;
  if (!r.read_text(text)) return false;
  out = parse_role_id(text);
  return true;
}

bool read_any(Reader& r, JsonValue& out) {
  return r.read_value(out);
}

template <class T, class F>
bool read_records(Reader& r, std::vector<T>& out, F&& one) {
  out.clear();
  return json::read_list(r, [&] { return one(out.emplace_back()); });
}

template <class T, class F>
bool read_records(Reader& r, std::optional<std::vector<T>>& out, F&& one) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  return read_records(r, out.emplace(), one);
}

bool read_texts(Reader& r, std::optional<std::vector<std::string>>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  return json::read_text_list(r, out.emplace());
}

bool read_opt_bool(Reader& r, std::optional<bool>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  return r.read_bool(out.emplace());
}

// --- payload records ---------------------------------------------------------

constexpr std::string_view kNoPayload;
constexpr std::string_view kNewtype = "newtype variant";
constexpr std::string_view kStructVariant = "struct variant";

constexpr std::string_view kVendorOutcomeNames[] = {"code", "text", "disposition"};
constexpr Members kVendorOutcome{kVendorOutcomeNames,
                                 0b100,
                                 "struct VendorOutcome",
                                 3,
                                 3,
                                 "struct VendorOutcome with 3 elements"};

bool read_vendor_outcome(Reader& r, VendorOutcome& out) {
  return json::read_record(r, kVendorOutcome, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_optional_text(out.code);
      case 1:
        return r.read_optional_text(out.text);
      default:
        return read_enum(r, names::kVendorDisposition, out.disposition);
    }
  });
}

constexpr std::string_view kVendorTextPayloads[] = {kNewtype, kNewtype};

bool read_vendor_text(Reader& r, VendorText& out) {
  std::size_t index = 0;
  if (!json::read_member(r, names::kVendorText, kVendorTextPayloads, index,
                         [&](std::size_t) { return r.read_text(out.text); }))
    return false;
  out.kind = static_cast<VendorText::Kind>(index);
  return true;
}

constexpr std::string_view kRequiredActionNames[] = {"action", "target", "resolver", "vendorText",
                                                     "advice"};
constexpr Members kRequiredAction{kRequiredActionNames,
                                  0b11111,
                                  "struct RequiredAction",
                                  5,
                                  5,
                                  "struct RequiredAction with 5 elements"};

bool read_required_action(Reader& r, RequiredAction& out) {
  return json::read_record(r, kRequiredAction, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.action);
      case 1:
        return r.read_text(out.target);
      case 2:
        return read_enum(r, names::kActionResolver, out.resolver);
      case 3:
        return read_vendor_text(r, out.vendor_text);
      default:
        return r.read_text(out.advice);
    }
  });
}

constexpr std::string_view kFieldNames[] = {"field"};
constexpr Members kEvidenceUnchecked{
    kFieldNames, 0b1, "struct variant StopReason::EvidenceUnchecked",
    1,           1,   "struct variant StopReason::EvidenceUnchecked with 1 element"};
constexpr std::string_view kHoldTokenNames[] = {"holdToken"};
constexpr Members kRefusedDispatch{
    kHoldTokenNames,
    0,
    "struct variant StopReason::DispositionRefusedDispatch",
    1,
    1,
    "struct variant StopReason::DispositionRefusedDispatch with 1 element"};
constexpr std::string_view kStopReasonPayloads[] = {
    kNoPayload,     kNoPayload, kNoPayload, kNoPayload,     kNoPayload, kNoPayload,
    kStructVariant, kNoPayload, kNoPayload, kStructVariant, kNoPayload};

bool read_stop_reason(Reader& r, StopReason& out) {
  std::size_t index = 0;
  out = StopReason{};
  if (!json::read_member(r, names::kStopReason, kStopReasonPayloads, index, [&](std::size_t i) {
        if (i == static_cast<std::size_t>(StopReason::Kind::EvidenceUnchecked))
          return json::read_record(r, kEvidenceUnchecked, [&](std::size_t) {
            return read_enum(r, names::kEvidenceField, out.field);
          });
        return json::read_record(r, kRefusedDispatch, [&](std::size_t) {
          return read_enum(r, names::kHoldToken, out.hold_token);
        });
      }))
    return false;
  out.kind = static_cast<StopReason::Kind>(index);
  return true;
}

constexpr std::string_view kReasonNames[] = {"reason"};
constexpr Members kStopVerdict{kReasonNames,
                               0b1,
                               "struct variant HopVerdict::Stop",
                               1,
                               1,
                               "struct variant HopVerdict::Stop with 1 element"};
constexpr std::string_view kHopVerdictPayloads[] = {kNoPayload, kStructVariant, kNewtype};

bool read_hop_verdict(Reader& r, std::optional<HopVerdict>& opt) {
  if (r.take_null()) {
    opt.reset();
    return true;
  }
  if (r.failed()) return false;
  HopVerdict& out = opt.emplace();
  std::size_t index = 0;
  if (!json::read_member(r, names::kHopVerdict, kHopVerdictPayloads, index, [&](std::size_t i) {
        if (i == 1)
          return json::read_record(r, kStopVerdict,
                                   [&](std::size_t) { return read_stop_reason(r, out.reason); });
        return read_required_action(r, out.action);
      }))
    return false;
  out.kind = static_cast<HopVerdict::Kind>(index);
  return true;
}

constexpr std::string_view kResultSubtypePayloads[] = {kNoPayload, kNewtype, kNewtype, kNewtype,
                                                       kNewtype,   kNewtype, kNewtype, kNewtype};

bool read_result_subtype(Reader& r, ResultSubtype& out) {
  std::size_t index = 0;
  if (!json::read_member(r, names::kResultSubtype, kResultSubtypePayloads, index,
                         [&](std::size_t i) {
                           if (i == static_cast<std::size_t>(ResultSubtype::Kind::RequiresAction))
                             return read_required_action(r, out.action);
                           return read_vendor_outcome(r, out.outcome);
                         }))
    return false;
  out.kind = static_cast<ResultSubtype::Kind>(index);
  return true;
}

constexpr std::string_view kSuggestionNames[] = {"type", "mode", "destination"};
constexpr Members kSuggestion{kSuggestionNames,
                              0b1,
                              "struct PermissionSuggestion",
                              3,
                              3,
                              "struct PermissionSuggestion with 3 elements"};

bool read_suggestion(Reader& r, PermissionSuggestion& out) {
  return json::read_record(r, kSuggestion, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.type);
      case 1:
        return r.read_optional_text(out.mode);
      default:
        return r.read_optional_text(out.destination);
    }
  });
}

constexpr std::string_view kOutsideNoteNames[] = {"path", "kind"};
constexpr Members kOutsideNote{
    kOutsideNoteNames, 0b11, "struct OutsideNote", 2, 2, "struct OutsideNote with 2 elements"};

bool read_outside_note(Reader& r, std::optional<OutsideNote>& opt) {
  if (r.take_null()) {
    opt.reset();
    return true;
  }
  if (r.failed()) return false;
  OutsideNote& out = opt.emplace();
  return json::read_record(r, kOutsideNote, [&](std::size_t i) {
    if (i == 0) return r.read_text(out.path);
    return read_enum(r, names::kOutsideNoteKind, out.kind);
  });
}

constexpr std::string_view kOptionNames[] = {"label", "description", "recommended"};
constexpr Members kOption{
    kOptionNames, 0b11, "struct AskUserOption", 3, 3, "struct AskUserOption with 3 elements"};

bool read_option(Reader& r, AskUserOption& out) {
  return json::read_record(r, kOption, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.label);
      case 1:
        return r.read_text(out.description);
      default:
        return read_opt_bool(r, out.recommended);
    }
  });
}

constexpr std::string_view kQuestionNames[] = {"question", "header", "options", "multiSelect"};
constexpr Members kQuestion{kQuestionNames,
                            0b1111,
                            "struct AskUserQuestionItem",
                            4,
                            4,
                            "struct AskUserQuestionItem with 4 elements"};

bool read_question(Reader& r, AskUserQuestionItem& out) {
  return json::read_record(r, kQuestion, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.question);
      case 1:
        return r.read_text(out.header);
      case 2:
        return read_records(r, out.options, [&](AskUserOption& o) { return read_option(r, o); });
      default:
        return r.read_bool(out.multi_select);
    }
  });
}

constexpr std::string_view kPlanItemNames[] = {
    "text", "status", "phase", "phaseGoal", "dependsOn", "role", "phaseKey", "detail", "milestone"};
constexpr Members kPlanItem{
    kPlanItemNames, 0b11, "struct PlanItem", 2, 9, "struct PlanItem with 9 elements"};

bool read_plan_item(Reader& r, PlanItem& out) {
  return json::read_record(r, kPlanItem, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.text);
      case 1:
        return read_enum(r, names::kPlanItemStatus, out.status);
      case 2:
        return r.read_optional_text(out.phase);
      case 3:
        return r.read_optional_text(out.phase_goal);
      case 4:
        return read_texts(r, out.depends_on);
      case 5:
        return r.read_optional_text(out.role);
      case 6:
        return r.read_optional_text(out.phase_key);
      case 7:
        return r.read_optional_text(out.detail);
      default:
        return r.read_optional_text(out.milestone);
    }
  });
}

constexpr std::string_view kDiffHunkNames[] = {"path", "oldLines", "newLines", "startLine"};
constexpr Members kDiffHunk{
    kDiffHunkNames, 0b1111, "struct DiffHunk", 4, 4, "struct DiffHunk with 4 elements"};

bool read_hunk(Reader& r, DiffHunk& out) {
  return json::read_record(r, kDiffHunk, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(out.path);
      case 1:
        return json::read_text_list(r, out.old_lines);
      case 2:
        return json::read_text_list(r, out.new_lines);
      default:
        return r.read_u32(out.start_line);
    }
  });
}

// --- variants ----------------------------------------------------------------

#define QB_VARIANT(Name, declared, required, ...)                              \
  constexpr std::string_view k##Name##Names[] = {__VA_ARGS__};                 \
  constexpr Members k##Name {                                                  \
    k##Name##Names, required, "struct variant AgentEvent::" declared, 0, 0, {} \
  }

QB_VARIANT(SessionStart, "SessionStart", 0b111, "sessionId", "agentId", "model", "cwd",
           "providerId");
QB_VARIANT(AssistantDelta, "AssistantDelta", 0b1, "text", "agentId");
QB_VARIANT(Reasoning, "Reasoning", 0b1, "text", "signature", "agentId");
QB_VARIANT(ToolUseStart, "ToolUseStart", 0b111, "id", "name", "input", "agentId");
QB_VARIANT(ToolUseDelta, "ToolUseDelta", 0b11, "id", "partialInput", "agentId");
QB_VARIANT(ToolResult, "ToolResult", 0b111, "id", "output", "isError", "agentId");
QB_VARIANT(PermissionRequest, "PermissionRequest", 0b10011111, "id", "tool", "input", "kind",
           "requestId", "description", "permissionSuggestions", "toolUseId", "agentId", "sessionId",
           "riskTier", "autoAnswer", "hopVerdict", "outsideProject");
QB_VARIANT(Plan, "Plan", 0b1, "items", "agentId");
QB_VARIANT(Shell, "Shell", 0b11, "command", "output", "exitCode", "agentId");
QB_VARIANT(FileEdit, "FileEdit", 0b1111, "path", "additions", "deletions", "hunks", "agentId",
           "cardId", "sessionId");
QB_VARIANT(Result, "Result", 0b11111, "subtype", "inputTokens", "outputTokens", "totalCostUsd",
           "durationMs", "agentId", "seatKey", "runId", "cardId", "sessionId");
QB_VARIANT(Error, "Error", 0b11, "message", "recoverable", "errorKind");
QB_VARIANT(SystemEvent, "SystemEvent", 0b11, "subtype", "raw");
QB_VARIANT(StreamEvent, "StreamEvent", 0b1, "event");
QB_VARIANT(Unknown, "Unknown", 0b1, "raw");
QB_VARIANT(Handoff, "HandoffEvent", 0b11111, "fromRoleId", "toRoleId", "fromAgentId", "toAgentId",
           "triggerRuleId", "reason", "artifactRef", "cardId", "returned");
QB_VARIANT(AskUserQuestion, "AskUserQuestion", 0b111, "requestId", "toolUseId", "questions",
           "sessionId", "autoAnswer", "hopVerdict");
QB_VARIANT(SubagentActivity, "SubagentActivity", 0b11, "parentToolUseId", "phase", "description",
           "subagentType");
QB_VARIANT(Liveness, "Liveness", 0b1, "elapsedSeconds");
QB_VARIANT(ToolProgress, "ToolProgress", 0b11011, "toolUseId", "toolName", "parentToolUseId",
           "elapsedSeconds", "heartbeat");

#undef QB_VARIANT

bool read(Reader& r, SessionStart& e) {
  return json::read_fields(r, kSessionStart, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.session_id);
      case 1:
        return read_agent(r, e.agent_id);
      case 2:
        return r.read_text(e.model);
      case 3:
        return r.read_optional_text(e.cwd);
      default:
        return r.read_optional_text(e.provider_id);
    }
  });
}

bool read(Reader& r, AssistantDelta& e) {
  return json::read_fields(r, kAssistantDelta, [&](std::size_t i) {
    if (i == 0) return r.read_text(e.text);
    return read_agent(r, e.agent_id);
  });
}

bool read(Reader& r, Reasoning& e) {
  return json::read_fields(r, kReasoning, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.text);
      case 1:
        return r.read_optional_text(e.signature);
      default:
        return read_agent(r, e.agent_id);
    }
  });
}

bool read(Reader& r, ToolUseStart& e) {
  return json::read_fields(r, kToolUseStart, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.id);
      case 1:
        return r.read_text(e.name);
      case 2:
        return read_any(r, e.input);
      default:
        return read_agent(r, e.agent_id);
    }
  });
}

bool read(Reader& r, ToolUseDelta& e) {
  return json::read_fields(r, kToolUseDelta, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.id);
      case 1:
        return read_any(r, e.partial_input);
      default:
        return read_agent(r, e.agent_id);
    }
  });
}

bool read(Reader& r, ToolResult& e) {
  return json::read_fields(r, kToolResult, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.id);
      case 1:
        return r.read_text(e.output);
      case 2:
        return r.read_bool(e.is_error);
      default:
        return read_agent(r, e.agent_id);
    }
  });
}

bool read(Reader& r, PermissionRequest& e) {
  return json::read_fields(r, kPermissionRequest, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.id);
      case 1:
        return r.read_text(e.tool);
      case 2:
        return read_any(r, e.input);
      case 3:
        return read_enum(r, names::kPermissionKind, e.kind);
      case 4:
        return r.read_text(e.request_id);
      case 5:
        return r.read_optional_text(e.description);
      case 6:
        return read_records(r, e.permission_suggestions,
                            [&](PermissionSuggestion& s) { return read_suggestion(r, s); });
      case 7:
        return r.read_text(e.tool_use_id);
      case 8:
        return read_agent(r, e.agent_id);
      case 9:
        return r.read_optional_text(e.session_id);
      case 10:
        return read_enum(r, names::kRiskTier, e.risk_tier);
      case 11:
        return read_enum(r, names::kAutoAnswer, e.auto_answer);
      case 12:
        return read_hop_verdict(r, e.hop_verdict);
      default:
        return read_outside_note(r, e.outside_project);
    }
  });
}

bool read(Reader& r, Plan& e) {
  return json::read_fields(r, kPlan, [&](std::size_t i) {
    if (i == 0) return read_records(r, e.items, [&](PlanItem& p) { return read_plan_item(r, p); });
    return read_agent(r, e.agent_id);
  });
}

bool read(Reader& r, Shell& e) {
  return json::read_fields(r, kShell, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.command);
      case 1:
        return r.read_text(e.output);
      case 2:
        return r.read_optional_i32(e.exit_code);
      default:
        return read_agent(r, e.agent_id);
    }
  });
}

bool read(Reader& r, FileEdit& e) {
  return json::read_fields(r, kFileEdit, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.path);
      case 1:
        return r.read_u32(e.additions);
      case 2:
        return r.read_u32(e.deletions);
      case 3:
        return read_records(r, e.hunks, [&](DiffHunk& h) { return read_hunk(r, h); });
      case 4:
        return read_agent(r, e.agent_id);
      case 5:
        return r.read_optional_text(e.card_id);
      default:
        return r.read_optional_text(e.session_id);
    }
  });
}

bool read(Reader& r, ResultEvent& e) {
  return json::read_fields(r, kResult, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_result_subtype(r, e.subtype);
      case 1:
        return r.read_u64(e.input_tokens);
      case 2:
        return r.read_u64(e.output_tokens);
      case 3:
        return r.read_f64(e.total_cost_usd);
      case 4:
        return r.read_u64(e.duration_ms);
      case 5:
        return read_agent(r, e.agent_id);
      case 6:
        return r.read_optional_text(e.seat_key);
      case 7:
        return r.read_optional_text(e.run_id);
      case 8:
        return r.read_optional_text(e.card_id);
      default:
        return r.read_optional_text(e.session_id);
    }
  });
}

bool read(Reader& r, ErrorEvent& e) {
  return json::read_fields(r, kError, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.message);
      case 1:
        return r.read_bool(e.recoverable);
      default:
        return r.read_optional_text(e.error_kind);
    }
  });
}

bool read(Reader& r, SystemEvent& e) {
  return json::read_fields(r, kSystemEvent, [&](std::size_t i) {
    if (i == 0) return r.read_text(e.subtype);
    return read_any(r, e.raw);
  });
}

bool read(Reader& r, StreamEvent& e) {
  return json::read_fields(r, kStreamEvent, [&](std::size_t) { return read_any(r, e.event); });
}

bool read(Reader& r, Unknown& e) {
  return json::read_fields(r, kUnknown, [&](std::size_t) { return read_any(r, e.raw); });
}

bool read(Reader& r, HandoffEvent& e) {
  return json::read_fields(r, kHandoff, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_role(r, e.from_role_id);
      case 1:
        return read_role(r, e.to_role_id);
      case 2:
        return read_agent(r, e.from_agent_id);
      case 3:
        return read_agent(r, e.to_agent_id);
      case 4:
        return read_enum(r, names::kHandoffRule, e.trigger_rule_id);
      case 5:
        return r.read_optional_text(e.reason);
      case 6:
        return r.read_optional_text(e.artifact_ref);
      case 7:
        return r.read_optional_text(e.card_id);
      default:
        return r.read_bool(e.returned);
    }
  });
}

bool read(Reader& r, AskUserQuestion& e) {
  return json::read_fields(r, kAskUserQuestion, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.request_id);
      case 1:
        return r.read_text(e.tool_use_id);
      case 2:
        return read_records(r, e.questions,
                            [&](AskUserQuestionItem& q) { return read_question(r, q); });
      case 3:
        return r.read_optional_text(e.session_id);
      case 4:
        return read_enum(r, names::kAutoAnswer, e.auto_answer);
      default:
        return read_hop_verdict(r, e.hop_verdict);
    }
  });
}

bool read(Reader& r, SubagentActivity& e) {
  return json::read_fields(r, kSubagentActivity, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.parent_tool_use_id);
      case 1:
        return read_enum(r, names::kSubagentPhase, e.phase);
      case 2:
        return r.read_optional_text(e.description);
      default:
        return r.read_optional_text(e.subagent_type);
    }
  });
}

bool read(Reader& r, Liveness& e) {
  return json::read_fields(r, kLiveness,
                           [&](std::size_t) { return r.read_u64(e.elapsed_seconds); });
}

bool read(Reader& r, ToolProgress& e) {
  return json::read_fields(r, kToolProgress, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_text(e.tool_use_id);
      case 1:
        return r.read_text(e.tool_name);
      case 2:
        return r.read_optional_text(e.parent_tool_use_id);
      case 3:
        return r.read_u64(e.elapsed_seconds);
      default:
        return r.read_bool(e.heartbeat);
    }
  });
}

template <std::size_t I>
bool read_variant(Reader& r, AgentEvent& out) {
  auto& e = out.emplace<I>();
  return read(r, e);
}

template <std::size_t... Is>
bool read_variant_at(Reader& r, std::size_t index, AgentEvent& out, std::index_sequence<Is...>) {
  using Fn = bool (*)(Reader&, AgentEvent&);
  static constexpr Fn kTable[] = {&read_variant<Is>...};
  return kTable[index](r, out);
}

constexpr json::TaggedUnion kUnion{kAgentEventTags, "adjacently tagged enum AgentEvent"};

}  // namespace

bool deserialize_event_data(json::Reader& reader, std::size_t variant, AgentEvent& out) {
  return read_variant_at(reader, variant, out,
                         std::make_index_sequence<std::variant_size_v<AgentEvent>>{});
}

qb::Result<AgentEvent> deserialize_agent_event(std::string_view text) {
  Reader r(text);
  AgentEvent event;
  bool ok = json::read_adjacently_tagged(
                r, kUnion, [&](std::size_t i) { return deserialize_event_data(r, i, event); }) &&
            r.finish();
  if (!ok) return fail(ErrorKind::InvalidInput, r.error());
  return event;
}

}  // namespace qb::events
