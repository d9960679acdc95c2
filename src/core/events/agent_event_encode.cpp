// The one writer of agent events: a single pass straight into the buffer.

#include <boost/json/value.hpp>

#include "core/events/agent_event.h"
#include "core/events/agent_event_names.h"
#include "util/json/tagged.h"
#include "util/json/write.h"

namespace qb::events {

namespace {

using json::Writer;

struct Out {
  Writer& w;

  void text(std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
  }
  void text(std::string_view key, const std::string& v) { text(key, std::string_view(v)); }
  void text(std::string_view key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
  }
  void flag(std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
  }
  void u64(std::string_view key, std::uint64_t v) {
    w.key(key);
    w.number(v);
  }
  void any(std::string_view key, const JsonValue& v) {
    w.key(key);
    w.value(v, json::KeyOrder::Sorted);
  }
  void agent(std::string_view key, AgentId id) { text(key, to_wire(id)); }
  void agent(std::string_view key, const std::optional<AgentId>& id) {
    if (id) agent(key, *id);
  }
  template <class E, std::size_t N>
  void named(std::string_view key, const std::array<std::string_view, N>& table, E v) {
    text(key, names::name(table, v));
  }
  template <class E, std::size_t N>
  void named(std::string_view key, const std::array<std::string_view, N>& table,
             const std::optional<E>& v) {
    if (v) named(key, table, *v);
  }
  void texts(std::string_view key, const std::vector<std::string>& v) {
    w.key(key);
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  }
  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& v, F&& each) {
    w.key(key);
    w.begin_array();
    for (const T& item : v) each(item);
    w.end_array();
  }
  // {"<name>": <payload>}
  template <class F>
  void single(std::string_view name, F&& payload) {
    w.begin_object();
    w.key(name);
    payload();
    w.end_object();
  }
};

void write_required_action(Out& o, const RequiredAction& a) {
  o.w.begin_object();
  o.text("action", a.action);
  o.text("target", a.target);
  o.named("resolver", names::kActionResolver, a.resolver);
  o.w.key("vendorText");
  o.single(names::name(names::kVendorText, a.vendor_text.kind),
           [&] { o.w.string(a.vendor_text.text); });
  o.text("advice", a.advice);
  o.w.end_object();
}

void write_stop_reason(Out& o, const StopReason& r) {
  std::string_view tag = names::name(names::kStopReason, r.kind);
  switch (r.kind) {
    case StopReason::Kind::EvidenceUnchecked:
      o.single(tag, [&] {
        o.w.begin_object();
        o.named("field", names::kEvidenceField, r.field);
        o.w.end_object();
      });
      return;
    case StopReason::Kind::DispositionRefusedDispatch:
      o.single(tag, [&] {
        o.w.begin_object();
        o.w.key("holdToken");
        if (r.hold_token)
          o.w.string(names::name(names::kHoldToken, *r.hold_token));
        else
          o.w.null();
        o.w.end_object();
      });
      return;
    default:
      o.w.string(tag);
  }
}

void write_hop_verdict(Out& o, const HopVerdict& v) {
  std::string_view tag = names::name(names::kHopVerdict, v.kind);
  switch (v.kind) {
    case HopVerdict::Kind::Continue:
      o.w.string(tag);
      return;
    case HopVerdict::Kind::Stop:
      o.single(tag, [&] {
        o.w.begin_object();
        o.w.key("reason");
        write_stop_reason(o, v.reason);
        o.w.end_object();
      });
      return;
    case HopVerdict::Kind::RequiresAction:
      o.single(tag, [&] { write_required_action(o, v.action); });
      return;
  }
}

void write_result_subtype(Out& o, const ResultSubtype& s) {
  std::string_view tag = names::name(names::kResultSubtype, s.kind);
  switch (s.kind) {
    case ResultSubtype::Kind::Success:
      o.w.string(tag);
      return;
    case ResultSubtype::Kind::RequiresAction:
      o.single(tag, [&] { write_required_action(o, s.action); });
      return;
    default:
      o.single(tag, [&] {
        o.w.begin_object();
        o.text("code", s.outcome.code);
        o.text("text", s.outcome.text);
        o.named("disposition", names::kVendorDisposition, s.outcome.disposition);
        o.w.end_object();
      });
  }
}

void write_data(Out& o, const SessionStart& e) {
  o.text("sessionId", e.session_id);
  o.agent("agentId", e.agent_id);
  o.text("model", e.model);
  o.text("cwd", e.cwd);
  o.text("providerId", e.provider_id);
}

void write_data(Out& o, const AssistantDelta& e) {
  o.text("text", e.text);
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const Reasoning& e) {
  o.text("text", e.text);
  o.text("signature", e.signature);
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const ToolUseStart& e) {
  o.text("id", e.id);
  o.text("name", e.name);
  o.any("input", e.input);
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const ToolUseDelta& e) {
  o.text("id", e.id);
  o.any("partialInput", e.partial_input);
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const ToolResult& e) {
  o.text("id", e.id);
  o.text("output", e.output);
  o.flag("isError", e.is_error);
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const PermissionRequest& e) {
  o.text("id", e.id);
  o.text("tool", e.tool);
  o.any("input", e.input);
  o.named("kind", names::kPermissionKind, e.kind);
  o.text("requestId", e.request_id);
  o.text("description", e.description);
  if (e.permission_suggestions) {
    o.list("permissionSuggestions", *e.permission_suggestions, [&](const PermissionSuggestion& s) {
      o.w.begin_object();
      o.text("type", s.type);
      o.text("mode", s.mode);
      o.text("destination", s.destination);
      o.w.end_object();
    });
  }
  o.text("toolUseId", e.tool_use_id);
  o.agent("agentId", e.agent_id);
  o.text("sessionId", e.session_id);
  o.named("riskTier", names::kRiskTier, e.risk_tier);
  o.named("autoAnswer", names::kAutoAnswer, e.auto_answer);
  if (e.hop_verdict) {
    o.w.key("hopVerdict");
    write_hop_verdict(o, *e.hop_verdict);
  }
  if (e.outside_project) {
    o.w.key("outsideProject");
    o.w.begin_object();
    o.text("path", e.outside_project->path);
    o.named("kind", names::kOutsideNoteKind, e.outside_project->kind);
    o.w.end_object();
  }
}

void write_data(Out& o, const Plan& e) {
  o.list("items", e.items, [&](const PlanItem& item) {
    o.w.begin_object();
    o.text("text", item.text);
    o.named("status", names::kPlanItemStatus, item.status);
    o.text("phase", item.phase);
    o.text("phaseGoal", item.phase_goal);
    if (item.depends_on) o.texts("dependsOn", *item.depends_on);
    o.text("role", item.role);
    o.text("phaseKey", item.phase_key);
    o.text("detail", item.detail);
    o.text("milestone", item.milestone);
    o.w.end_object();
  });
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const Shell& e) {
  o.text("command", e.command);
  o.text("output", e.output);
  o.w.key("exitCode");
  if (e.exit_code)
    o.w.number(static_cast<std::int64_t>(*e.exit_code));
  else
    o.w.null();
  o.agent("agentId", e.agent_id);
}

void write_data(Out& o, const FileEdit& e) {
  o.text("path", e.path);
  o.u64("additions", e.additions);
  o.u64("deletions", e.deletions);
  o.list("hunks", e.hunks, [&](const DiffHunk& h) {
    o.w.begin_object();
    o.text("path", h.path);
    o.texts("oldLines", h.old_lines);
    o.texts("newLines", h.new_lines);
    o.u64("startLine", h.start_line);
    o.w.end_object();
  });
  o.agent("agentId", e.agent_id);
  o.text("cardId", e.card_id);
  o.text("sessionId", e.session_id);
}

void write_data(Out& o, const ResultEvent& e) {
  o.w.key("subtype");
  write_result_subtype(o, e.subtype);
  o.u64("inputTokens", e.input_tokens);
  o.u64("outputTokens", e.output_tokens);
  o.w.key("totalCostUsd");
  o.w.number(e.total_cost_usd);
  o.u64("durationMs", e.duration_ms);
  o.agent("agentId", e.agent_id);
  o.text("seatKey", e.seat_key);
  o.text("runId", e.run_id);
  o.text("cardId", e.card_id);
  o.text("sessionId", e.session_id);
}

void write_data(Out& o, const ErrorEvent& e) {
  o.text("message", e.message);
  o.flag("recoverable", e.recoverable);
  o.text("errorKind", e.error_kind);
}

void write_data(Out& o, const SystemEvent& e) {
  o.text("subtype", e.subtype);
  o.any("raw", e.raw);
}

void write_data(Out& o, const StreamEvent& e) {
  o.any("event", e.event);
}

void write_data(Out& o, const Unknown& e) {
  o.any("raw", e.raw);
}

void write_data(Out& o, const HandoffEvent& e) {
  o.text("fromRoleId", e.from_role_id.text());
  o.text("toRoleId", e.to_role_id.text());
  o.agent("fromAgentId", e.from_agent_id);
  o.agent("toAgentId", e.to_agent_id);
  o.named("triggerRuleId", names::kHandoffRule, e.trigger_rule_id);
  o.text("reason", e.reason);
  o.text("artifactRef", e.artifact_ref);
  o.text("cardId", e.card_id);
  if (e.returned) o.flag("returned", true);
}

void write_data(Out& o, const AskUserQuestion& e) {
  o.text("requestId", e.request_id);
  o.text("toolUseId", e.tool_use_id);
  o.list("questions", e.questions, [&](const AskUserQuestionItem& q) {
    o.w.begin_object();
    o.text("question", q.question);
    o.text("header", q.header);
    o.list("options", q.options, [&](const AskUserOption& opt) {
      o.w.begin_object();
      o.text("label", opt.label);
      o.text("description", opt.description);
      if (opt.recommended) o.flag("recommended", *opt.recommended);
      o.w.end_object();
    });
    o.flag("multiSelect", q.multi_select);
    o.w.end_object();
  });
  o.text("sessionId", e.session_id);
  o.named("autoAnswer", names::kAutoAnswer, e.auto_answer);
  if (e.hop_verdict) {
    o.w.key("hopVerdict");
    write_hop_verdict(o, *e.hop_verdict);
  }
}

void write_data(Out& o, const SubagentActivity& e) {
  o.text("parentToolUseId", e.parent_tool_use_id);
  o.named("phase", names::kSubagentPhase, e.phase);
  o.text("description", e.description);
  o.text("subagentType", e.subagent_type);
}

void write_data(Out& o, const Liveness& e) {
  o.u64("elapsedSeconds", e.elapsed_seconds);
}

void write_data(Out& o, const ToolProgress& e) {
  o.text("toolUseId", e.tool_use_id);
  o.text("toolName", e.tool_name);
  o.text("parentToolUseId", e.parent_tool_use_id);
  o.u64("elapsedSeconds", e.elapsed_seconds);
  o.flag("heartbeat", e.heartbeat);
}

constexpr json::TaggedUnion kUnion{kAgentEventTags, "adjacently tagged enum AgentEvent"};

}  // namespace

std::string_view tag_of(const AgentEvent& event) {
  return kAgentEventTags[event.index()];
}

void serialize_agent_event(const AgentEvent& event, json::Writer& out) {
  Out o{out};
  json::write_adjacently_tagged(out, kUnion, event.index(), [&] {
    out.begin_object();
    std::visit([&](const auto& e) { write_data(o, e); }, event);
    out.end_object();
  });
}

std::string agent_event_to_json(const AgentEvent& event) {
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  serialize_agent_event(event, w);
  return text;
}

}  // namespace qb::events
