/*
 * Describes types through constexpr overloads that are chosen by a Tag argument alone, so no
 * object of the type is needed. names_of ties an enum to its array of JSON names, and table_of
 * ties each JSON name to a pointer to the struct's field. Nested records have tables of their own,
 * so changing one changes every event that holds it. Marks such as null_when_none, only_when_true
 * and array_needs adjust single rows or records; the order of the rows matters throughout.
 */
#pragma once
// The members of every agent event and of the records inside them, each
// described once: its JSON name, its place in the wire order and when it is
// written. The event writer, the event reader and the front end's
// frontend/src/events.gen.ts all follow these rows; adding a member is one row
// here (and a field of the struct).

#include "core/events/agent_event_names.h"
#include "core/events/event_wire.h"

namespace qb::events {

using wire::member;
using wire::Names;
using wire::record;
using wire::Tag;
using wire::variant;

// In each of these overloads the number in Names is the length of the array and of the enum, so a
// new enumerator means changing all three.
constexpr auto names_of(Tag<PermissionKind>) {
  return Names<3>{"PermissionKind", names::kPermissionKind};
}
constexpr auto names_of(Tag<RiskTier>) {
  return Names<3>{"RiskTier", names::kRiskTier};
}
constexpr auto names_of(Tag<AutoAnswer>) {
  return Names<3>{"AutoAnswer", names::kAutoAnswer};
}
constexpr auto names_of(Tag<OutsideNoteKind>) {
  return Names<3>{"OutsideNoteKind", names::kOutsideNoteKind};
}
constexpr auto names_of(Tag<SubagentPhase>) {
  return Names<3>{"SubagentPhase", names::kSubagentPhase};
}
constexpr auto names_of(Tag<EvidenceField>) {
  return Names<8>{"EvidenceField", names::kEvidenceField};
}
constexpr auto names_of(Tag<HoldToken>) {
  return Names<5>{"HoldToken", names::kHoldToken};
}
constexpr auto names_of(Tag<ActionResolver>) {
  return Names<3>{"ActionResolver", names::kActionResolver};
}
constexpr auto names_of(Tag<VendorDisposition>) {
  return Names<3>{"VendorDisposition", names::kVendorDisposition};
}
constexpr auto names_of(Tag<PlanItemStatus>) {
  return Names<3>{"PlanItemStatus", names::kPlanItemStatus};
}
// The array is called kHandoffRule while the type is HandoffRuleId; the name given here is the
// type's.
constexpr auto names_of(Tag<HandoffRuleId>) {
  return Names<16>{"HandoffRuleId", names::kHandoffRule};
}

// `type` is a plain string, while `mode` and `destination` are optionals that may be none.
constexpr auto table_of(Tag<PermissionSuggestion>) {
  return record<PermissionSuggestion>("PermissionSuggestion",
                                      member("type", &PermissionSuggestion::type),
                                      member("mode", &PermissionSuggestion::mode),
                                      member("destination", &PermissionSuggestion::destination));
}

constexpr auto table_of(Tag<OutsideNote>) {
  return record<OutsideNote>("OutsideNote", member("path", &OutsideNote::path),
                             member("kind", &OutsideNote::kind));
}

// `recommended` is an optional bool, so "not stated" stays distinct from false.
constexpr auto table_of(Tag<AskUserOption>) {
  return record<AskUserOption>("AskUserOption", member("label", &AskUserOption::label),
                               member("description", &AskUserOption::description),
                               member("recommended", &AskUserOption::recommended));
}

// `options` holds AskUserOption records, which follow the table above.
constexpr auto table_of(Tag<AskUserQuestionItem>) {
  return record<AskUserQuestionItem>("AskUserQuestionItem",
                                     member("question", &AskUserQuestionItem::question),
                                     member("header", &AskUserQuestionItem::header),
                                     member("options", &AskUserQuestionItem::options),
                                     member("multiSelect", &AskUserQuestionItem::multi_select));
}

// The payload of the six ResultSubtype kinds that carry an outcome. `code` and `text` may be none,
// but `disposition` has a value at all times, Unknown by default.
constexpr auto table_of(Tag<VendorOutcome>) {
  return record<VendorOutcome>("VendorOutcome", member("code", &VendorOutcome::code),
                               member("text", &VendorOutcome::text),
                               member("disposition", &VendorOutcome::disposition));
}

// Shared by the RequiresAction kinds of HopVerdict and ResultSubtype, so a change shows in both.
// `vendorText` has no table: its own writer puts out a tagged form such as {"verbatim":"..."}.
constexpr auto table_of(Tag<RequiredAction>) {
  return record<RequiredAction>("RequiredAction", member("action", &RequiredAction::action),
                                member("target", &RequiredAction::target),
                                member("resolver", &RequiredAction::resolver),
                                member("vendorText", &RequiredAction::vendor_text),
                                member("advice", &RequiredAction::advice));
}

// Its array form may end after the status.
constexpr auto table_of(Tag<PlanItem>) {
  // The two fields that aren't optional come first and the seven optional ones after, which is
  // what lets an array such as ["Build","pending"] fill an item. A new row belongs at the end, as
  // array elements are matched by position. The same rows serve items written alone through
  // serialize_plan_item.
  return record<PlanItem>(
             "PlanItem", member("text", &PlanItem::text), member("status", &PlanItem::status),
             member("phase", &PlanItem::phase), member("phaseGoal", &PlanItem::phase_goal),
             member("dependsOn", &PlanItem::depends_on), member("role", &PlanItem::role),
             member("phaseKey", &PlanItem::phase_key), member("detail", &PlanItem::detail),
             member("milestone", &PlanItem::milestone))
      .array_needs(2);
}

// The line lists and the start line are plain fields, so an empty list and a start line of 0 are
// ordinary values here, not signs of a missing member.
constexpr auto table_of(Tag<DiffHunk>) {
  return record<DiffHunk>(
      "DiffHunk", member("path", &DiffHunk::path), member("oldLines", &DiffHunk::old_lines),
      member("newLines", &DiffHunk::new_lines), member("startLine", &DiffHunk::start_line));
}

// The variants, each named as its unknown-member error names it.

constexpr auto table_of(Tag<SessionStart>) {
  // JSON names are camel case and fields snake case; the pairing is spelled out in each row, so a
  // field can be renamed without touching the wire.
  return variant<SessionStart>(
      "SessionStart", member("sessionId", &SessionStart::session_id),
      member("agentId", &SessionStart::agent_id), member("model", &SessionStart::model),
      member("cwd", &SessionStart::cwd), member("providerId", &SessionStart::provider_id));
}

constexpr auto table_of(Tag<AssistantDelta>) {
  return variant<AssistantDelta>("AssistantDelta", member("text", &AssistantDelta::text),
                                 member("agentId", &AssistantDelta::agent_id));
}

constexpr auto table_of(Tag<Reasoning>) {
  return variant<Reasoning>("Reasoning", member("text", &Reasoning::text),
                            member("signature", &Reasoning::signature),
                            member("agentId", &Reasoning::agent_id));
}

// `input` is free JSON and is kept as a tree, unlike the members that are read straight into typed
// fields.
constexpr auto table_of(Tag<ToolUseStart>) {
  return variant<ToolUseStart>(
      "ToolUseStart", member("id", &ToolUseStart::id), member("name", &ToolUseStart::name),
      member("input", &ToolUseStart::input), member("agentId", &ToolUseStart::agent_id));
}

constexpr auto table_of(Tag<ToolUseDelta>) {
  return variant<ToolUseDelta>("ToolUseDelta", member("id", &ToolUseDelta::id),
                               member("partialInput", &ToolUseDelta::partial_input),
                               member("agentId", &ToolUseDelta::agent_id));
}

constexpr auto table_of(Tag<ToolResult>) {
  return variant<ToolResult>(
      "ToolResult", member("id", &ToolResult::id), member("output", &ToolResult::output),
      member("isError", &ToolResult::is_error), member("agentId", &ToolResult::agent_id));
}

// The longest table. Its `kind`, `riskTier` and `autoAnswer` names come from the sets above, and
// `hopVerdict` has its own tagged form instead of a table.
constexpr auto table_of(Tag<PermissionRequest>) {
  using P = PermissionRequest;
  return variant<P>("PermissionRequest", member("id", &P::id), member("tool", &P::tool),
                    member("input", &P::input), member("kind", &P::kind),
                    member("requestId", &P::request_id), member("description", &P::description),
                    member("permissionSuggestions", &P::permission_suggestions),
                    member("toolUseId", &P::tool_use_id), member("agentId", &P::agent_id),
                    member("sessionId", &P::session_id), member("riskTier", &P::risk_tier),
                    member("autoAnswer", &P::auto_answer), member("hopVerdict", &P::hop_verdict),
                    member("outsideProject", &P::outside_project));
}

constexpr auto table_of(Tag<Plan>) {
  return variant<Plan>("Plan", member("items", &Plan::items), member("agentId", &Plan::agent_id));
}

// `exitCode` is marked so that a command without one still shows the member, as null, instead of
// dropping it.
constexpr auto table_of(Tag<Shell>) {
  return variant<Shell>(
      "Shell", member("command", &Shell::command), member("output", &Shell::output),
      member("exitCode", &Shell::exit_code).null_when_none(), member("agentId", &Shell::agent_id));
}

// `hunks` follows the DiffHunk table, so a row added there appears inside this event as well.
constexpr auto table_of(Tag<FileEdit>) {
  return variant<FileEdit>(
      "FileEdit", member("path", &FileEdit::path), member("additions", &FileEdit::additions),
      member("deletions", &FileEdit::deletions), member("hunks", &FileEdit::hunks),
      member("agentId", &FileEdit::agent_id), member("cardId", &FileEdit::card_id),
      member("sessionId", &FileEdit::session_id));
}

// Named "Result" although the struct is ResultEvent: the string is the name used in errors and
// need not match the C++ type.
constexpr auto table_of(Tag<ResultEvent>) {
  using R = ResultEvent;
  return variant<R>(
      "Result", member("subtype", &R::subtype), member("inputTokens", &R::input_tokens),
      member("outputTokens", &R::output_tokens), member("totalCostUsd", &R::total_cost_usd),
      member("durationMs", &R::duration_ms), member("agentId", &R::agent_id),
      member("seatKey", &R::seat_key), member("runId", &R::run_id), member("cardId", &R::card_id),
      member("sessionId", &R::session_id));
}

// Like "Result", the name drops the struct's suffix, whereas SystemEvent and StreamEvent keep
// theirs.
constexpr auto table_of(Tag<ErrorEvent>) {
  return variant<ErrorEvent>("Error", member("message", &ErrorEvent::message),
                             member("recoverable", &ErrorEvent::recoverable),
                             member("errorKind", &ErrorEvent::error_kind));
}

constexpr auto table_of(Tag<SystemEvent>) {
  return variant<SystemEvent>("SystemEvent", member("subtype", &SystemEvent::subtype),
                              member("raw", &SystemEvent::raw));
}

// A variant with one row is still an object, so the data is {"event": ...} and not the bare value.
constexpr auto table_of(Tag<StreamEvent>) {
  return variant<StreamEvent>("StreamEvent", member("event", &StreamEvent::event));
}

constexpr auto table_of(Tag<Unknown>) {
  return variant<Unknown>("Unknown", member("raw", &Unknown::raw));
}

// A false `returned` is left out of the output, so a missing member has to be taken as false.
// Dropping the mark would add the member to every handoff that isn't a return.
constexpr auto table_of(Tag<HandoffEvent>) {
  using H = HandoffEvent;
  return variant<H>("HandoffEvent", member("fromRoleId", &H::from_role_id),
                    member("toRoleId", &H::to_role_id), member("fromAgentId", &H::from_agent_id),
                    member("toAgentId", &H::to_agent_id),
                    member("triggerRuleId", &H::trigger_rule_id), member("reason", &H::reason),
                    member("artifactRef", &H::artifact_ref), member("cardId", &H::card_id),
                    member("returned", &H::returned).only_when_true());
}

// `autoAnswer` and `hopVerdict` have the same JSON names as in PermissionRequest; keep the two
// tables in step when renaming either.
constexpr auto table_of(Tag<AskUserQuestion>) {
  using A = AskUserQuestion;
  return variant<A>("AskUserQuestion", member("requestId", &A::request_id),
                    member("toolUseId", &A::tool_use_id), member("questions", &A::questions),
                    member("sessionId", &A::session_id), member("autoAnswer", &A::auto_answer),
                    member("hopVerdict", &A::hop_verdict));
}

// `phase` here is the name of a SubagentPhase, unrelated to the free-text `phase` of a PlanItem.
constexpr auto table_of(Tag<SubagentActivity>) {
  using S = SubagentActivity;
  return variant<S>("SubagentActivity", member("parentToolUseId", &S::parent_tool_use_id),
                    member("phase", &S::phase), member("description", &S::description),
                    member("subagentType", &S::subagent_type));
}

constexpr auto table_of(Tag<Liveness>) {
  return variant<Liveness>("Liveness", member("elapsedSeconds", &Liveness::elapsed_seconds));
}

// `toolUseId` and `parentToolUseId` are separate rows with similar names, so check the field
// pointer when editing. `heartbeat` has no only_when_true mark, unlike `returned` in HandoffEvent.
constexpr auto table_of(Tag<ToolProgress>) {
  using T = ToolProgress;
  return variant<T>(
      "ToolProgress", member("toolUseId", &T::tool_use_id), member("toolName", &T::tool_name),
      member("parentToolUseId", &T::parent_tool_use_id),
      member("elapsedSeconds", &T::elapsed_seconds), member("heartbeat", &T::heartbeat));
}

}  // namespace qb::events
