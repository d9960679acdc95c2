/*
 * Fixes the exact bytes written for agent events and checks that they read back. One table pairs
 * built events with their expected text, and two tests walk it: the first encodes each event, the
 * second decodes each text, compares the event and encodes it again. The second also records which
 * alternatives of the variant turned up, so a kind without a row fails. The last test covers a
 * cost that JSON cannot express, where reading back is meant to fail.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/events/agent_event.h"

// Events are built with designated initializers, naming only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qb::events {
namespace {

// Builds the free-form JSON members from text. The parser throws on malformed input, so a typing
// mistake in a case ends the test with an exception and not with a misleading comparison.
JsonValue js(std::string_view text) {
  return boost::json::parse(text);
}

// Shared by a result and a question, which must both nest the same bytes for it. The members are
// given by position, so their order in the struct matters here. The vendor text's kind becomes the
// key around its message: `{"unavailable":"no message"}`.
RequiredAction upgrade_action() {
  return {"Upgrade the plan", "the signed-in account's plan", ActionResolver::EndUser,
          VendorText{VendorText::Kind::Unavailable, "no message"}, "Upgrade, then retry."};
}

struct Case {
  const char* name;
  AgentEvent event;
  // Serves in both directions, as the expected output of encoding and as the input for decoding,
  // so it has to be the canonical text and not merely an equivalent one.
  std::string bytes;
};

// Every variant, with and without its optional members, and the records nested in them.
std::vector<Case> cases() {
  // The input has its keys out of order at three depths: b before a, d before c, and f before e
  // inside a list. The expected text has them sorted at each level, while the list keeps 3 ahead
  // of the object.
  PermissionRequest bare_permission{.id = "p1",
                                    .tool = "Bash",
                                    .input = js(R"({"b":1,"a":{"d":2,"c":[3,{"f":0,"e":1}]}})"),
                                    .kind = PermissionKind::Bash,
                                    .request_id = "r1",
                                    .tool_use_id = "t1"};
  PermissionRequest full_permission = bare_permission;
  // A null input is still written, because the member is required; the optional members below
  // would be left out when unset.
  full_permission.input = js("null");
  full_permission.kind = PermissionKind::AskUser;
  full_permission.description = "run it";
  // The first suggestion has no destination and the second no mode, so each of the two optional
  // members is seen both written and left out.
  full_permission.permission_suggestions = std::vector<PermissionSuggestion>{
      {"addRules", "allow", std::nullopt}, {"setMode", {}, "session"}};
  full_permission.agent_id = AgentId::AnthropicCompat;
  full_permission.session_id = "s9";
  full_permission.risk_tier = RiskTier::AlwaysConfirm;
  full_permission.auto_answer = AutoAnswer::GsdStageAuto;
  full_permission.hop_verdict =
      HopVerdict::stop(StopReason::evidence_unchecked(EvidenceField::CardGate));
  full_permission.outside_project = OutsideNote{"/etc/hosts", OutsideNoteKind::Unresolved};

  // Sets all nine members by position. The plan row places it beside an item with just a text,
  // whose status is then written as pending.
  PlanItem full_item{"Ship it",
                     PlanItemStatus::Running,
                     "p2",
                     "goal",
                     std::vector<std::string>{"a", "b"},
                     "coder",
                     "k2",
                     "more",
                     "m1"};
  // An empty list is not the same as no list: this item writes `"dependsOn":[]`, while an item
  // that leaves the member unset writes nothing for it.
  PlanItem empty_deps{
      .text = "x", .status = PlanItemStatus::Done, .depends_on = std::vector<std::string>{}};

  // The starting point for the copies further down, which change just what their case is about.
  // Its whole cost must keep the decimal and come out as 1.0.
  ResultEvent success{.subtype = ResultSubtype::success(),
                      .input_tokens = 10,
                      .output_tokens = 20,
                      .total_cost_usd = 1.0,
                      .duration_ms = 30};
  // The token count is the largest u64. It has to survive writing and reading exactly, which a
  // detour through a double would not allow.
  ResultEvent full_result{.subtype = ResultSubtype::with_outcome(
                              ResultSubtype::Kind::Interrupted,
                              {"E1", "stopped", VendorDisposition::PrecededTheFailure}),
                          .input_tokens = 18446744073709551615ull,
                          .output_tokens = 0,
                          .total_cost_usd = 0.5,
                          .duration_ms = 7,
                          .agent_id = AgentId::Claude,
                          .seat_key = "coder:1",
                          .run_id = "run",
                          .card_id = "c",
                          .session_id = "s"};
  ResultEvent zero_cost = success;
  zero_cost.total_cost_usd = 0.0;
  // An outcome built from nothing still writes its disposition, as unknown, whereas the unset code
  // and text are left out.
  zero_cost.subtype = ResultSubtype::with_outcome(ResultSubtype::Kind::Indeterminate, {});
  ResultEvent action_result = success;
  action_result.subtype = ResultSubtype::requires_action(upgrade_action());
  action_result.total_cost_usd = 0.1;

  HandoffEvent handoff{.from_role_id = RoleId::coder(),
                       .to_role_id = RoleId::custom("designer"),
                       .from_agent_id = AgentId::Codex,
                       .to_agent_id = AgentId::Muse,
                       .trigger_rule_id = HandoffRuleId::DesignOwnerHop};
  // Copied while returned is still false, which the encoder leaves out entirely; the copy sets it
  // to true and the member appears.
  HandoffEvent returned = handoff;
  returned.reason = "done";
  returned.card_id = "c1";
  returned.returned = true;

  // The three options set recommended to true, to false and not at all. Here false is written and
  // just the unset one is left out, unlike a handoff's returned.
  AskUserQuestion ask{
      .request_id = "q1",
      .tool_use_id = "t2",
      .questions = {{"Which?",
                     "Pick",
                     {{"A", "first", true}, {"B", "second", false}, {"C", "third", {}}},
                     true}},
      .session_id = "s1",
      .auto_answer = AutoAnswer::LevelPolicy,
      .hop_verdict = HopVerdict::requires_action(upgrade_action())};
  AskUserQuestion ask_stop{.request_id = "q2", .tool_use_id = "t3"};
  // The hold token is an exception among the unset members: it is written as null and not dropped.
  ask_stop.hop_verdict = HopVerdict::stop(StopReason::disposition_refused_dispatch(std::nullopt));
  AskUserQuestion ask_held = ask_stop;
  ask_held.hop_verdict =
      HopVerdict::stop(StopReason::disposition_refused_dispatch(HoldToken::AntiStallExhausted));
  // Together with the next copy this covers the short forms. Going on is the bare string
  // `continue`, and a reason without details is a bare string inside the stop object.
  AskUserQuestion ask_continue = ask_stop;
  ask_continue.hop_verdict = HopVerdict::go_on();
  AskUserQuestion ask_bare_reason = ask_stop;
  ask_bare_reason.hop_verdict = HopVerdict::stop(StopReason::of(StopReason::Kind::CardNotReady));

  return {
      {"liveness", Liveness{5}, R"({"type":"liveness","data":{"elapsedSeconds":5}})"},
      {"session start", SessionStart{"abc", AgentId::Gemini, "gemini-2.5", std::nullopt, "prov"},
       R"({"type":"sessionStart","data":{"sessionId":"abc","agentId":"gemini","model":"gemini-2.5","providerId":"prov"}})"},
      {"delta without agent", AssistantDelta{"hi", {}},
       R"({"type":"assistantDelta","data":{"text":"hi"}})"},
      {"delta with agent", AssistantDelta{"hi", AgentId::Codex},
       R"({"type":"assistantDelta","data":{"text":"hi","agentId":"codex"}})"},
      {"escapes", AssistantDelta{"a\n\"b\\\t\x01\x1f\b\f\r é", {}},
       R"({"type":"assistantDelta","data":{"text":"a\n\"b\\\t\u0001\u001f\b\f\r é"}})"},
      {"reasoning", Reasoning{"think", "sig", AgentId::OpenaiCompat},
       R"({"type":"reasoning","data":{"text":"think","signature":"sig","agentId":"openai-compat"}})"},
      {"tool use start with keys sorted at every depth",
       ToolUseStart{"t1", "Edit", js(R"({"b":2,"a":[{"z":1,"y":1.5}],"c":-3})"), AgentId::Cursor},
       R"({"type":"toolUseStart","data":{"id":"t1","name":"Edit","input":{"a":[{"y":1.5,"z":1}],"b":2,"c":-3},"agentId":"cursor"}})"},
      {"tool use delta", ToolUseDelta{"t1", js(R"("{\"pa")"), {}},
       R"({"type":"toolUseDelta","data":{"id":"t1","partialInput":"{\"pa"}})"},
      {"tool result", ToolResult{"t1", "ok", true, AgentId::Copilot},
       R"({"type":"toolResult","data":{"id":"t1","output":"ok","isError":true,"agentId":"copilot"}})"},
      {"permission with required members only", bare_permission,
       R"({"type":"permissionRequest","data":{"id":"p1","tool":"Bash","input":{"a":{"c":[3,{"e":1,"f":0}],"d":2},"b":1},"kind":"bash","requestId":"r1","toolUseId":"t1"}})"},
      {"permission with every member", full_permission,
       R"({"type":"permissionRequest","data":{"id":"p1","tool":"Bash","input":null,"kind":"ask-user","requestId":"r1","description":"run it","permissionSuggestions":[{"type":"addRules","mode":"allow"},{"type":"setMode","destination":"session"}],"toolUseId":"t1","agentId":"anthropic-compat","sessionId":"s9","riskTier":"AlwaysConfirm","autoAnswer":"GsdStageAuto","hopVerdict":{"stop":{"reason":{"evidenceUnchecked":{"field":"cardGate"}}}},"outsideProject":{"path":"/etc/hosts","kind":"unresolved"}}})"},
      {"plan", Plan{{full_item, empty_deps, PlanItem{.text = "y"}}, AgentId::Droid},
       R"({"type":"plan","data":{"items":[{"text":"Ship it","status":"running","phase":"p2","phaseGoal":"goal","dependsOn":["a","b"],"role":"coder","phaseKey":"k2","detail":"more","milestone":"m1"},{"text":"x","status":"done","dependsOn":[]},{"text":"y","status":"pending"}],"agentId":"droid"}})"},
      {"empty plan", Plan{}, R"({"type":"plan","data":{"items":[]}})"},
      {"shell without exit code", Shell{"ls", "a\n", {}, {}},
       R"({"type":"shell","data":{"command":"ls","output":"a\n","exitCode":null}})"},
      {"shell with exit code", Shell{"false", "", -1, AgentId::Local},
       R"({"type":"shell","data":{"command":"false","output":"","exitCode":-1,"agentId":"local"}})"},
      {"file edit",
       FileEdit{"a.txt",
                2,
                4294967295u,
                {{"a.txt", {"old"}, {"new", ""}, 3}},
                AgentId::Claude,
                "c1",
                "s1"},
       R"({"type":"fileEdit","data":{"path":"a.txt","additions":2,"deletions":4294967295,"hunks":[{"path":"a.txt","oldLines":["old"],"newLines":["new",""],"startLine":3}],"agentId":"claude","cardId":"c1","sessionId":"s1"}})"},
      {"result success costing a whole dollar", success,
       R"({"type":"result","data":{"subtype":"success","inputTokens":10,"outputTokens":20,"totalCostUsd":1.0,"durationMs":30}})"},
      {"result interrupted with every member", full_result,
       R"({"type":"result","data":{"subtype":{"interrupted":{"code":"E1","text":"stopped","disposition":"precededTheFailure"}},"inputTokens":18446744073709551615,"outputTokens":0,"totalCostUsd":0.5,"durationMs":7,"agentId":"claude","seatKey":"coder:1","runId":"run","cardId":"c","sessionId":"s"}})"},
      {"result costing nothing, outcome without code and text", zero_cost,
       R"({"type":"result","data":{"subtype":{"indeterminate":{"disposition":"unknown"}},"inputTokens":10,"outputTokens":20,"totalCostUsd":0.0,"durationMs":30}})"},
      {"result requiring action", action_result,
       R"({"type":"result","data":{"subtype":{"requiresAction":{"action":"Upgrade the plan","target":"the signed-in account's plan","resolver":"endUser","vendorText":{"unavailable":"no message"},"advice":"Upgrade, then retry."}},"inputTokens":10,"outputTokens":20,"totalCostUsd":0.1,"durationMs":30}})"},
      {"error", ErrorEvent{"boom", false, "io"},
       R"({"type":"error","data":{"message":"boom","recoverable":false,"errorKind":"io"}})"},
      {"error without kind", ErrorEvent{"boom", true, {}},
       R"({"type":"error","data":{"message":"boom","recoverable":true}})"},
      {"system event",
       SystemEvent{"init", js(R"({"tools":["a"],"cwd":"/w","n":18446744073709551615,"f":1e300})")},
       R"({"type":"systemEvent","data":{"subtype":"init","raw":{"cwd":"/w","f":1e300,"n":18446744073709551615,"tools":["a"]}}})"},
      {"stream event", StreamEvent{js(R"({"type":"message_start","index":0})")},
       R"({"type":"streamEvent","data":{"event":{"index":0,"type":"message_start"}}})"},
      {"unknown", Unknown{js(R"("not json")")}, R"({"type":"unknown","data":{"raw":"not json"}})"},
      {"handoff not returned", handoff, R"({"type":"handoff","data":{"fromRoleId":"coder","toRoleId":"designer","fromAgentId":"codex","toAgentId":"muse","triggerRuleId":"design_owner_hop"}})"},
      {"handoff returned", returned,
       R"({"type":"handoff","data":{"fromRoleId":"coder","toRoleId":"designer","fromAgentId":"codex","toAgentId":"muse","triggerRuleId":"design_owner_hop","reason":"done","cardId":"c1","returned":true}})"},
      {"question with every member", ask,
       R"({"type":"askUserQuestion","data":{"requestId":"q1","toolUseId":"t2","questions":[{"question":"Which?","header":"Pick","options":[{"label":"A","description":"first","recommended":true},{"label":"B","description":"second","recommended":false},{"label":"C","description":"third"}],"multiSelect":true}],"sessionId":"s1","autoAnswer":"LevelPolicy","hopVerdict":{"requiresAction":{"action":"Upgrade the plan","target":"the signed-in account's plan","resolver":"endUser","vendorText":{"unavailable":"no message"},"advice":"Upgrade, then retry."}}}})"},
      {"dispatch dropped writes a null hold token", ask_stop,
       R"({"type":"askUserQuestion","data":{"requestId":"q2","toolUseId":"t3","questions":[],"hopVerdict":{"stop":{"reason":{"dispositionRefusedDispatch":{"holdToken":null}}}}}})"},
      {"dispatch held", ask_held,
       R"({"type":"askUserQuestion","data":{"requestId":"q2","toolUseId":"t3","questions":[],"hopVerdict":{"stop":{"reason":{"dispositionRefusedDispatch":{"holdToken":"antiStallExhausted"}}}}}})"},
      {"continue verdict", ask_continue,
       R"({"type":"askUserQuestion","data":{"requestId":"q2","toolUseId":"t3","questions":[],"hopVerdict":"continue"}})"},
      {"bare stop reason", ask_bare_reason,
       R"({"type":"askUserQuestion","data":{"requestId":"q2","toolUseId":"t3","questions":[],"hopVerdict":{"stop":{"reason":"cardNotReady"}}}})"},
      {"subagent", SubagentActivity{"t9", SubagentPhase::Active, "look around", "Explore"},
       R"({"type":"subagentActivity","data":{"parentToolUseId":"t9","phase":"active","description":"look around","subagentType":"Explore"}})"},
      {"tool progress", ToolProgress{"t4", "Bash", "t0", 12, false},
       R"({"type":"toolProgress","data":{"toolUseId":"t4","toolName":"Bash","parentToolUseId":"t0","elapsedSeconds":12,"heartbeat":false}})"},
  };
}

TEST(AgentEventEncoding, WritesEveryVariantByteForByte) {
  for (const Case& c : cases()) EXPECT_EQ(agent_event_to_json(c.event), c.bytes) << c.name;
}

TEST(AgentEventEncoding, EveryVariantReadsBackToAnEqualEventAndTheSameBytes) {
  // One flag for each alternative of the variant, so the size follows the type when a new one is
  // added.
  std::vector<bool> variants(std::variant_size_v<AgentEvent>);
  for (const Case& c : cases()) {
    auto back = deserialize_agent_event(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_TRUE(*back == c.event) << c.name;
    // Equality says nothing about the text, so the bytes are compared again to show that a round
    // trip changes nothing in them.
    EXPECT_EQ(agent_event_to_json(*back), c.bytes) << c.name;
    variants[back->index()] = true;
  }
  // A flag still unset means that no row has this kind of event; its tag is printed to say which
  // case to add.
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_TRUE(variants[i]) << kAgentEventTags[i];
}

// JSON has no infinity, so null is written in its place. The reader insists on a number for the
// cost, which makes this the one event here that does not survive a round trip. The members that
// are not set show their defaults: a success subtype and zeros.
TEST(AgentEventEncoding, ANonFiniteCostIsWrittenAsNullAndCannotBeReadBack) {
  ResultEvent r{.total_cost_usd = std::numeric_limits<double>::infinity()};
  std::string text = agent_event_to_json(r);
  EXPECT_EQ(
      text,
      R"({"type":"result","data":{"subtype":"success","inputTokens":0,"outputTokens":0,"totalCostUsd":null,"durationMs":0}})");
  auto back = deserialize_agent_event(text);
  ASSERT_FALSE(back.has_value());
  // The column is the last letter of null: 93 characters come before it, and null takes up 94 to
  // 97.
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f64 at line 1 column 97");
}

}  // namespace
}  // namespace qb::events
