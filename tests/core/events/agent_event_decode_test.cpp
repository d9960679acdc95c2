/*
 * Pins down how JSON text becomes an AgentEvent: which texts are refused and with what message,
 * which alternative spellings are accepted, and how deeply a text may nest. The cases go through
 * deserialize_agent_event. Refused ones are compared with the whole message, line and column
 * included, so the spacing inside an input is part of what is tested. Accepted ones are written
 * out again with agent_event_to_json, which shows what was understood and what was dropped. Small
 * helpers build the longer texts around the one member under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/events/agent_event.h"

namespace qb::events {
namespace {

// The tail of the message for an unknown tag. Messages are compared whole, so the names and their
// order here must match the decoder's list exactly; a new event kind has to be added at the same
// place in both. The two cases that use it show that a tag is matched by case and is not trimmed:
// `Plan` and ` plan` are both refused.
constexpr std::string_view kTags =
    "expected one of `sessionStart`, `assistantDelta`, `reasoning`, `toolUseStart`, "
    "`toolUseDelta`, `toolResult`, `permissionRequest`, `plan`, `shell`, `fileEdit`, `result`, "
    "`error`, `systemEvent`, `streamEvent`, `unknown`, `handoff`, `askUserQuestion`, "
    "`subagentActivity`, `liveness`, `toolProgress`";

// Wraps the members in a result event. The text before them is 25 characters long, which helps
// when working out a column: in the first number case 1.5 ends 37 characters into the members, so
// the error is at 25 + 37 = 62. Changing the wrapper shifts the column of each refused case built
// with it.
std::string result_with(std::string_view members) {
  return std::string(R"({"type":"result","data":{)") + std::string(members) + "}}";
}

// A permission request with its required members already present, so a case adds just the one it
// is about. The extra text must be empty or start with a comma. It begins after 111 characters:
// `,"riskTier":"safe"` is 18 long, so its error is at column 129.
std::string permission_with(std::string_view extra) {
  return std::string(
             R"({"type":"permissionRequest","data":{"id":"a","tool":"t","input":1,"kind":"bash","requestId":"r","toolUseId":"u")") +
         std::string(extra) + "}}";
}

// Does the same for a question with an empty question list. The extra text again needs its leading
// comma and begins after 80 characters: `,"hopVerdict":{"stop":{}` is 24 long, which puts the
// missing reason at column 104, on the brace that closes the empty object.
std::string question_with(std::string_view extra) {
  return std::string(
             R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[])") +
         std::string(extra) + "}}";
}

// The column says where reading stopped, counted from 1 and starting again after a newline. A
// duplicate member is reported at the end of its second key, a missing one at the closing brace, a
// wrong scalar at its last character and a wrong list at its opening bracket. Thus `{"type":
// "plan"}` lacks data at column 16, its last character. When data comes before type, the variant
// is known late, yet the error still points into data: the second text key ends at column 29, well
// before the type is reached.
TEST(AgentEventDecoding, RefusesWithTheReadersExactError) {
  struct Case {
    std::string text;
    // An empty string means the text must be accepted. One row uses this, permission_with without
    // extra text: it proves that the helper's own members are valid, so the refusals built on it
    // come from the added member alone.
    std::string error;
  };
  // The number rows sit just past each limit. 18446744073709551616 is one above the largest u64
  // and is reported as a floating point value of the wrong type, while -1 stays an integer and is
  // an invalid value. 2147483648 is one too many for i32 and 4294967296 for u32. A number written
  // with a point or exponent is refused for an integer member even when it is whole, as 1e3, 1.0
  // and 5.0 show. The cost differs: it takes an integer, but not null.
  const std::vector<Case> cases = {
      // Envelope.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type": "plan"})", "missing field `data` at line 1 column 16"},
      {R"({"data": {}})", "missing field `type` at line 1 column 12"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type": "plan", "type": "plan", "data": {"items": []}})",
       "duplicate field `type` at line 1 column 23"},
      {R"({"type": "plan", "data": {"items": []}, "data": {}})",
       "duplicate field `data` at line 1 column 46"},
      {R"({"type": "Plan", "data": {}})",
       "unknown variant `Plan`, " + std::string(kTags) + " at line 1 column 15"},
      {R"({"type": " plan", "data": {}})",
       "unknown variant ` plan`, " + std::string(kTags) + " at line 1 column 16"},
      {R"({"type": {"plan": null, "x": 1}, "data": {"items": []}})",
       "expected value at line 1 column 23"},
      {R"({"type": 5, "data": {"items": []}})", "expected value at line 1 column 10"},
      {"[]", "invalid length 0, expected adjacently tagged enum AgentEvent at line 1 column 2"},
      {R"(["plan"])",
       "invalid length 1, expected adjacently tagged enum AgentEvent at line 1 column 8"},
      {R"(["plan", {"items": []}, 1])", "trailing characters at line 1 column 25"},
      {R"([{"plan": null}, {"items": []}])",
       "invalid type: map, expected variant identifier at line 1 column 2"},
      {"5",
       "invalid type: integer `5`, expected adjacently tagged enum AgentEvent at line 1 column 1"},
      {R"({"type": "liveness", "data": {"elapsedSeconds": 5}} x)",
       "trailing characters at line 1 column 53"},
      {"{\"type\": \"liveness\",\n \"data\": {\"elapsedSeconds\": 5,}}",
       "trailing comma at line 2 column 31"},
      {R"({"type": "liveness", "data": {"elapsedSeconds": 5})",
       "EOF while parsing a value at line 1 column 50"},
      // Data of the wrong kind names the variant.
      {R"({"type": "plan", "data": []})",
       "invalid type: sequence, expected struct variant AgentEvent::Plan at line 1 column 26"},
      {R"({"type": "plan", "data": "x"})",
       "invalid type: string \"x\", expected struct variant AgentEvent::Plan at line 1 column 28"},
      {R"({"type": "plan", "data": 5})",
       "invalid type: integer `5`, expected struct variant AgentEvent::Plan at line 1 column 26"},
      {R"({"type": "handoff", "data": null})",
       "invalid type: null, expected struct variant AgentEvent::HandoffEvent at line 1 column 32"},
      // Members.
      {R"({"type": "assistantDelta", "data": {"text": "a", "text": "b"}})",
       "duplicate field `text` at line 1 column 55"},
      {R"({"data": {"text": "a", "text": "b"}, "type": "assistantDelta"})",
       "duplicate field `text` at line 1 column 29"},
      {R"({"type": "assistantDelta", "data": {"text": "a", "agentId": "gpt"}})",
       "unknown variant `gpt`, expected one of `claude`, `codex`, `gemini`, `local`, "
       "`anthropic-compat`, `openai-compat`, `cursor`, `copilot`, `droid`, `muse` at line 1 column "
       "65"},
      {R"({"type": "assistantDelta", "data": {"text": "a", "agentId": {"codex": null, "claude": null}}})",
       "invalid value: map, expected map with a single key at line 1 column 85"},
      {R"({"type": "assistantDelta", "data": {"text": "a", "agentId": 5}})",
       "invalid type: integer `5`, expected string or map at line 1 column 61"},
      {R"({"type": "sessionStart", "data": {"sessionId": "a", "model": "m"}})",
       "missing field `agentId` at line 1 column 65"},
      {R"({"type": "toolUseStart", "data": {"id": "a", "name": "n"}})",
       "missing field `input` at line 1 column 57"},
      {R"({"type": "permissionRequest", "data": {"id": "a", "tool": "t", "input": 1, "requestId": "r"}})",
       "missing field `kind` at line 1 column 92"},
      {R"({"type": "toolResult", "data": {"id": 5, "output": "o", "isError": true}})",
       "invalid type: integer `5`, expected a string at line 1 column 39"},
      {R"({"type": "toolResult", "data": {"id": "a", "output": "o", "isError": 0}})",
       "invalid type: integer `0`, expected a boolean at line 1 column 70"},
      {R"({"type": "toolResult", "data": {"id": "a", "output": "o", "isError": "true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 75"},
      // Numbers.
      {result_with(
           R"("subtype":"success","inputTokens":1.5,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 62"},
      {result_with(
           R"("subtype":"success","inputTokens":1e3,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 62"},
      {result_with(
           R"("subtype":"success","inputTokens":18446744073709551616,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 79"},
      {result_with(
           R"("subtype":"success","inputTokens":-1,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 61"},
      {result_with(R"("subtype":"success","inputTokens":1,"outputTokens":2,"totalCostUsd":1)"),
       "missing field `durationMs` at line 1 column 95"},
      {result_with(
           R"("subtype":"success","inputTokens":1,"outputTokens":2,"totalCostUsd":null,"durationMs":3)"),
       "invalid type: null, expected f64 at line 1 column 97"},
      {R"({"type":"shell","data":{"command":"c","output":"o","exitCode":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 72"},
      {R"({"type":"shell","data":{"command":"c","output":"o","exitCode":1.0}})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 65"},
      {R"({"type":"fileEdit","data":{"path":"p","additions":5.0,"deletions":2,"hunks":[]}})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 53"},
      {R"({"type":"fileEdit","data":{"path":"p","additions":4294967296,"deletions":2,"hunks":[]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      // Named members and their payloads.
      {result_with(
           R"("subtype":"interrupted","inputTokens":1,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid type: unit variant, expected newtype variant at line 1 column 48"},
      {result_with(
           R"("subtype":{"interrupted":{"text":"t"}},"inputTokens":1,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "missing field `disposition` at line 1 column 62"},
      {result_with(
           R"("subtype":{"requiresAction":{"action":"a","target":"t","resolver":"operator","vendorText":"verbatim","advice":"x"}},"inputTokens":1,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid type: unit variant, expected newtype variant at line 1 column 125"},
      {result_with(
           R"("subtype":{"interrupted":["c","t"]},"inputTokens":1,"outputTokens":2,"totalCostUsd":1,"durationMs":3)"),
       "invalid length 2, expected struct VendorOutcome with 3 elements at line 1 column 59"},
      {permission_with(""), ""},
      {R"({"type":"permissionRequest","data":{"id":"a","tool":"t","input":1,"kind":"Bash","requestId":"r","toolUseId":"u"}})",
       "unknown variant `Bash`, expected one of `edit`, `bash`, `ask-user` at line 1 column 79"},
      {permission_with(R"(,"riskTier":"safe")"),
       "unknown variant `safe`, expected one of `Safe`, `Confirm`, `AlwaysConfirm` at line 1 "
       "column 129"},
      {permission_with(R"(,"autoAnswer":"levelPolicy")"),
       "unknown variant `levelPolicy`, expected one of `LevelPolicy`, `Refused`, `GsdStageAuto` at "
       "line 1 column 138"},
      {permission_with(R"(,"outsideProject":[["a","file"]])"),
       "invalid type: sequence, expected a string at line 1 column 131"},
      {permission_with(R"(,"permissionSuggestions":[["y",null]])"),
       "invalid length 2, expected struct PermissionSuggestion with 3 elements at line 1 column "
       "147"},
      {question_with(R"(,"hopVerdict":{"stop":{}})"),
       "missing field `reason` at line 1 column 104"},
      {question_with(R"(,"hopVerdict":"requiresAction")"),
       "invalid type: unit variant, expected newtype variant at line 1 column 110"},
      {question_with(R"(,"hopVerdict":{"stop":{"reason":"evidenceUnchecked"}})"),
       "invalid type: unit variant, expected struct variant at line 1 column 131"},
      {question_with(R"(,"hopVerdict":{"stop":{"reason":{"evidenceUnchecked":{}}}})"),
       "missing field `field` at line 1 column 135"},
      {R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[{"question":"q","header":"h","options":[]}]}})",
       "missing field `multiSelect` at line 1 column 121"},
      {R"({"type":"handoff","data":{"fromRoleId":"x","toRoleId":"lead","fromAgentId":"codex","toAgentId":"claude","triggerRuleId":"coder_hop","returned":null}})",
       "invalid type: null, expected a boolean at line 1 column 147"},
      {R"({"type":"handoff","data":{"fromRoleId":1,"toRoleId":"lead","fromAgentId":"codex","toAgentId":"claude","triggerRuleId":"coder_hop"}})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      // Lists and their records.
      {R"({"type":"fileEdit","data":{"path":"p","additions":1,"deletions":2,"hunks":[["a",["x"],["y"]]]}})",
       "invalid length 3, expected struct DiffHunk with 4 elements at line 1 column 92"},
      {R"({"type":"fileEdit","data":{"path":"p","additions":1,"deletions":2,"hunks":null}})",
       "invalid type: null, expected a sequence at line 1 column 78"},
      {R"({"type":"plan","data":{"items":[["a"]]}})",
       "invalid length 1, expected struct PlanItem with 9 elements at line 1 column 37"},
      {R"({"type":"plan","data":{"items":[["a","pending",null,null,null,null,null,null,null,null]]}})",
       "trailing characters at line 1 column 83"},
      {R"({"type":"plan","data":{"items":[5]}})",
       "invalid type: integer `5`, expected struct PlanItem at line 1 column 33"},
      // Text.
      {R"({"type":"assistantDelta","data":{"text":"a\ud800"}})",
       "lone leading surrogate in hex escape at line 1 column 48"},
      {"{\"type\":\"assistantDelta\",\"data\":{\"text\":\"a\tb\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 43"},
      {"{\"type\":\"assistantDelta\",\"data\":{\"text\":\"\xff\"}}",
       "invalid unicode code point at line 1 column 42"},
  };
  for (const Case& c : cases) {
    auto event = deserialize_agent_event(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(event.has_value()) << c.text;
      // An accepted event carries no error, so the checks below must not run for it.
      continue;
    }
    // Stops the whole test rather than this row, because reading error() needs a failed result.
    // The text is printed since the rows have no names.
    ASSERT_FALSE(event.has_value()) << c.text;
    EXPECT_EQ(event.error().message(), c.error) << c.text;
  }
}

// Different spellings of one event must end in the same canonical text. Comparing that text, and
// not just success, also catches a member that was read into the wrong place or silently lost,
// such as a list element taken for its neighbour.
TEST(AgentEventDecoding, AcceptsTheAlternativeFormsAndSkipsUnknownMembers) {
  struct Case {
    std::string text;
    // The canonical form has no spaces, puts type before data, leaves out unknown members and
    // writes an enum as a plain string. An optional agentId given as null disappears, but a tool's
    // null input stays, because that member is required and may hold any JSON value. A missing
    // exitCode or holdToken is written as null, and a whole cost gains a decimal, so 1 becomes
    // 1.0.
    std::string reencoded;
  };
  // A record may also be given as a list, read by position. In `["b","done",null,null,[]]` the
  // fifth element is dependsOn, and the empty list is kept as distinct from an absent one. A plan
  // item may stop after text and status, while a permission suggestion needs all three elements,
  // with null for the one not set. A name may be an object with a single null member, as in
  // `{"codex":null}`. In the last row object keys come out sorted, list order is kept, and the
  // escaped surrogate pair becomes one character.
  const std::vector<Case> cases = {
      {R"({"data": {"text": "hi"}, "type": "assistantDelta"})",
       R"({"type":"assistantDelta","data":{"text":"hi"}})"},
      {R"({"type": "assistantDelta", "extra": [1, {"a": null}], "data": {"text": "hi", "other": 5}, "more": {}})",
       R"({"type":"assistantDelta","data":{"text":"hi"}})"},
      {R"({"type": "\u0070lan", "data": {"items": []}})", R"({"type":"plan","data":{"items":[]}})"},
      {R"({"type": {"plan": null}, "data": {"items": []}})",
       R"({"type":"plan","data":{"items":[]}})"},
      {R"(["plan", {"items": []}])", R"({"type":"plan","data":{"items":[]}})"},
      {" \r\n\t{\"type\":\"liveness\",\"data\":{\"elapsedSeconds\":5}} \n",
       R"({"type":"liveness","data":{"elapsedSeconds":5}})"},
      {R"({"type":"assistantDelta","data":{"text":"a","agentId":null}})",
       R"({"type":"assistantDelta","data":{"text":"a"}})"},
      {R"({"type":"assistantDelta","data":{"text":"a","agentId":{"codex":null}}})",
       R"({"type":"assistantDelta","data":{"text":"a","agentId":"codex"}})"},
      {R"({"type":"toolUseStart","data":{"id":"a","name":"n","input":null}})",
       R"({"type":"toolUseStart","data":{"id":"a","name":"n","input":null}})"},
      {R"({"type":"result","data":{"subtype":{"success":null},"inputTokens":1,"outputTokens":2,"totalCostUsd":1,"durationMs":3,"agentId":null,"seatKey":null}})",
       R"({"type":"result","data":{"subtype":"success","inputTokens":1,"outputTokens":2,"totalCostUsd":1.0,"durationMs":3}})"},
      {R"({"type":"result","data":{"subtype":{"retryableFailure":[null,"busy","isTheFailure"]},"inputTokens":1,"outputTokens":2,"totalCostUsd":2.5e-7,"durationMs":3}})",
       R"({"type":"result","data":{"subtype":{"retryableFailure":{"text":"busy","disposition":"isTheFailure"}},"inputTokens":1,"outputTokens":2,"totalCostUsd":2.5e-7,"durationMs":3}})"},
      {R"({"type":"result","data":{"subtype":{"interrupted":{"disposition":"unknown","x":1}},"inputTokens":1,"outputTokens":2,"totalCostUsd":0.25,"durationMs":3}})",
       R"({"type":"result","data":{"subtype":{"interrupted":{"disposition":"unknown"}},"inputTokens":1,"outputTokens":2,"totalCostUsd":0.25,"durationMs":3}})"},
      {R"({"type":"result","data":{"subtype":{"requiresAction":["a","t","provider",{"verbatim":"v"},"x"]},"inputTokens":1,"outputTokens":2,"totalCostUsd":0,"durationMs":3}})",
       R"({"type":"result","data":{"subtype":{"requiresAction":{"action":"a","target":"t","resolver":"provider","vendorText":{"verbatim":"v"},"advice":"x"}},"inputTokens":1,"outputTokens":2,"totalCostUsd":0.0,"durationMs":3}})"},
      {permission_with(
           R"(,"kind2":1,"outsideProject":["a","file"],"permissionSuggestions":[{"type":"x","extra":1},["y",null,"d"]],"riskTier":{"Safe":null})"),
       R"({"type":"permissionRequest","data":{"id":"a","tool":"t","input":1,"kind":"bash","requestId":"r","permissionSuggestions":[{"type":"x"},{"type":"y","destination":"d"}],"toolUseId":"u","riskTier":"Safe","outsideProject":{"path":"a","kind":"file"}}})"},
      {R"({"type":"permissionRequest","data":{"id":"a","tool":"t","input":1,"kind":{"bash":null},"requestId":"r","toolUseId":"u"}})",
       R"({"type":"permissionRequest","data":{"id":"a","tool":"t","input":1,"kind":"bash","requestId":"r","toolUseId":"u"}})"},
      {question_with(R"(,"hopVerdict":{"stop":{"reason":{"dispositionRefusedDispatch":{}}}})"),
       R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[],"hopVerdict":{"stop":{"reason":{"dispositionRefusedDispatch":{"holdToken":null}}}}}})"},
      {question_with(R"(,"hopVerdict":{"stop":[{"evidenceUnchecked":["cardGate"]}]})"),
       R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[],"hopVerdict":{"stop":{"reason":{"evidenceUnchecked":{"field":"cardGate"}}}}}})"},
      {R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[["q","h",[["l","d",null]],false]]}})",
       R"({"type":"askUserQuestion","data":{"requestId":"r","toolUseId":"t","questions":[{"question":"q","header":"h","options":[{"label":"l","description":"d"}],"multiSelect":false}]}})"},
      {R"({"type":"shell","data":{"command":"c","output":"o"}})",
       R"({"type":"shell","data":{"command":"c","output":"o","exitCode":null}})"},
      {R"({"type":"handoff","data":{"fromRoleId":"x","toRoleId":"lead","fromAgentId":"codex","toAgentId":"claude","triggerRuleId":{"coder_hop":null}}})",
       R"({"type":"handoff","data":{"fromRoleId":"x","toRoleId":"lead","fromAgentId":"codex","toAgentId":"claude","triggerRuleId":"coder_hop"}})"},
      {R"({"type":"fileEdit","data":{"path":"p","additions":1,"deletions":2,"hunks":[["a",["x"],["y"],3]]}})",
       R"({"type":"fileEdit","data":{"path":"p","additions":1,"deletions":2,"hunks":[{"path":"a","oldLines":["x"],"newLines":["y"],"startLine":3}]}})"},
      {R"({"type":"plan","data":{"items":[["a","pending"],["b","done",null,null,[]]]}})",
       R"({"type":"plan","data":{"items":[{"text":"a","status":"pending"},{"text":"b","status":"done","dependsOn":[]}]}})"},
      {R"({"type":"unknown","data":{"raw":{"b":[1,-2,3.25,true,null],"a":"\ud83d\ude00 é","b2":{"z":{},"y":[]}}}})",
       R"({"type":"unknown","data":{"raw":{"a":"😀 é","b":[1,-2,3.25,true,null],"b2":{"y":[],"z":{}}}}})"},
  };
  for (const Case& c : cases) {
    auto event = deserialize_agent_event(c.text);
    // The event is dereferenced below, so a refusal has to end the test here, with the decoder's
    // message for diagnosis.
    ASSERT_TRUE(event.has_value()) << c.text << ": " << event.error().message();
    EXPECT_EQ(agent_event_to_json(*event), c.reencoded) << c.text;
  }
}

// Role names are open-ended, unlike agent names: lead maps to the built-in role, while the
// unlisted x is kept as a custom one instead of being refused. Re-encoding alone could not show
// the difference, since both are written as plain strings, so the decoded members are compared
// directly.
TEST(AgentEventDecoding, ReadsARoleAsBuiltInOrCustom) {
  auto event = deserialize_agent_event(
      R"({"type":"handoff","data":{"fromRoleId":"x","toRoleId":"lead","fromAgentId":"codex","toAgentId":"claude","triggerRuleId":"coder_hop"}})");
  ASSERT_TRUE(event.has_value());
  const auto& handoff = std::get<HandoffEvent>(*event);
  EXPECT_EQ(handoff.from_role_id, RoleId::custom("x"));
  EXPECT_EQ(handoff.to_role_id, RoleId::lead());
  // The text has no returned member, and absence reads as false. Null is not a substitute for
  // leaving it out: the refusal table expects an error for it.
  EXPECT_FALSE(handoff.returned);
}

// The limit counts objects and lists together. The event and its data object already take two, so
// 125 nested lists reach exactly 127 and pass, and one more makes 128.
TEST(AgentEventDecoding, AllowsAtMost127OpenContainers) {
  // Builds complete, balanced JSON with an empty innermost list, so depth is the one thing that
  // can make it fail.
  auto nested = [](int depth) {
    return R"({"type":"unknown","data":{"raw":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(deserialize_agent_event(nested(125)).has_value());
  auto too_deep = deserialize_agent_event(nested(126));
  ASSERT_FALSE(too_deep.has_value());
  // The text before the lists is 32 characters long, so 32 + 126 = 158 is the last opening
  // bracket. The reader gives up on entering the container that is one too many, before it sees a
  // closing bracket.
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 158");
}

}  // namespace
}  // namespace qb::events
