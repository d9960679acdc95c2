// The translation of ACP session updates into agent events, and the skip of
// updates that do not read as one.

#include "agents/acp/acp_updates.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace qb::agents::acp {
namespace {

namespace bj = boost::json;
using namespace events;

// Wraps the bare update in the params of a notification, under a fixed session id. The caller
// passes the slot because usage updates leave their result there and not in the returned events. A
// typo in a case's JSON throws in the parse, so it can't pass as an update that gave no events.
std::vector<AgentEvent> translate(std::string_view update_json, UsageSlot& usage,
                                  AgentId agent = AgentId::Copilot) {
  bj::object params{{"sessionId", "s1"}, {"update", bj::parse(update_json)}};
  return translate_acp_update(params, agent, usage);
}

// For tests that look at the events alone: the slot dies on return, and a usage record written to
// it is lost.
std::vector<AgentEvent> translate(std::string_view update_json) {
  UsageSlot usage;
  return translate(update_json, usage);
}

// Every event ends in a newline, so comparing the joined text also checks how many events there
// are: none gives an empty string, two give two lines.
std::string json_of(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& event : events) out += agent_event_to_json(event) + "\n";
  return out;
}

// The events are compared as exact text, so key order counts. Free JSON such as `partialInput` and
// `raw` comes out with its keys sorted, while the `output` text of the image case keeps the order
// in which the agent sent them.
TEST(AcpUpdates, EachKindBecomesItsEvent) {
  struct Case {
    const char* name;
    const char* update;
    const char* events;
  };
  // The fallbacks to keep: a tool call is named by its kind when it has no title, and "tool" when
  // it has neither. Without raw input, the input is an object holding the kind. A completed call
  // joins its texts by newline, so the block "a" and the bare string "b" give "a\nb"; content with
  // no text is written out as JSON. An update of an unlisted kind is passed on whole as a system
  // event.
  const Case cases[] = {
      {"message",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})",
       R"({"type":"assistantDelta","data":{"text":"Hi","agentId":"copilot"}})"},
      {"thought",
       R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Hm"}})",
       R"({"type":"reasoning","data":{"text":"Hm","agentId":"copilot"}})"},
      {"tool call without title or kind", R"({"sessionUpdate":"tool_call","toolCallId":"c1"})",
       R"({"type":"toolUseStart","data":{"id":"c1","name":"tool","input":{"kind":""},"agentId":"copilot"}})"},
      {"tool call named by its kind",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","rawInput":{"command":"ls"}})",
       R"({"type":"toolUseStart","data":{"id":"c1","name":"execute","input":{"command":"ls"},"agentId":"copilot"}})"},
      {"progress without status",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","content":[{"type":"content","content":{"type":"text","text":"touched"}}]})",
       R"({"type":"toolUseDelta","data":{"id":"c1","partialInput":[{"content":{"text":"touched","type":"text"},"type":"content"}],"agentId":"copilot"}})"},
      {"in progress",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})",
       R"({"type":"toolUseDelta","data":{"id":"c1","partialInput":null,"agentId":"copilot"}})"},
      {"completed",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a"}},"b"]})",
       R"({"type":"toolResult","data":{"id":"c1","output":"a\nb","isError":false,"agentId":"copilot"}})"},
      {"failed with an image only",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"image","data":"AA=="}]})",
       R"({"type":"toolResult","data":{"id":"c1","output":"[{\"type\":\"image\",\"data\":\"AA==\"}]","isError":true,"agentId":"copilot"}})"},
      {"plan",
       R"({"sessionUpdate":"plan","entries":[{"content":"One","status":"in_progress"},{"content":"Two","status":"completed"},{"content":"Three","status":"pending"}]})",
       R"({"type":"plan","data":{"items":[{"text":"One","status":"running"},{"text":"Two","status":"done"},{"text":"Three","status":"pending"}],"agentId":"copilot"}})"},
      {"housekeeping", R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
       R"({"type":"systemEvent","data":{"subtype":"acp.current_mode_update","raw":{"currentModeId":"plan","sessionUpdate":"current_mode_update"}}})"},
      {"newer kind", R"({"sessionUpdate":"subagent_update","id":"x"})",
       R"({"type":"systemEvent","data":{"subtype":"acp.subagent_update","raw":{"id":"x","sessionUpdate":"subagent_update"}}})"},
      {"usage without counts", R"({"sessionUpdate":"usage_update"})",
       R"({"type":"systemEvent","data":{"subtype":"acp.usage_update","raw":{"sessionUpdate":"usage_update"}}})"},
      {"no kind", R"({"content":"x"})", R"({"type":"unknown","data":{"raw":{"content":"x"}}})"},
  };
  for (const auto& c : cases) {
    // All cases share the one assertion below, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(translate(c.update)), std::string(c.events) + "\n");
  }
}

// An edit gives two events from one update, and the order is part of the contract: the file edit
// comes before the start of the tool call.
TEST(AcpUpdates, EditToolCallWritesTheFileEditFirst) {
  // The `\n` and `\r\n` stand in a raw string, so they reach the parser as JSON escapes and only
  // then become line ends. The old text is one line, the new one two, with the carriage return
  // dropped and no empty line after the final newline.
  const auto events = translate(
      R"({"sessionUpdate":"tool_call","toolCallId":"e1","title":"Edit a.txt","kind":"edit",
          "locations":[{"path":"/w/a.txt"}],"rawInput":{"old_str":"one\n","new_str":"one\r\ntwo"}})");
  ASSERT_EQ(events.size(), 2u);
  const auto& edit = std::get<FileEdit>(events[0]);
  EXPECT_EQ(edit.path, "/w/a.txt");
  // The counts are those of whole texts and not of a diff: "one" stands in both, yet it counts as
  // one of the 2 additions and as the 1 deletion.
  EXPECT_EQ(edit.additions, 2u);
  EXPECT_EQ(edit.deletions, 1u);
  ASSERT_EQ(edit.hunks.size(), 1u);
  EXPECT_EQ(edit.hunks[0].start_line, 1u);
  EXPECT_EQ(edit.hunks[0].old_lines, std::vector<std::string>{"one"});
  EXPECT_EQ(edit.hunks[0].new_lines, (std::vector<std::string>{"one", "two"}));
  // The title wins over the kind "edit" when both are present.
  EXPECT_EQ(std::get<ToolUseStart>(events[1]).name, "Edit a.txt");

  // The path from the raw input when no location is given; no texts, no hunk.
  const auto bare = translate(
      R"({"sessionUpdate":"tool_call","toolCallId":"e2","kind":"edit","rawInput":{"filePath":"b.txt"}})");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(std::get<FileEdit>(bare[0]).path, "b.txt");
  EXPECT_TRUE(std::get<FileEdit>(bare[0]).hunks.empty());
  // No path at all: the tool call alone.
  EXPECT_EQ(translate(R"({"sessionUpdate":"tool_call","toolCallId":"e3","kind":"edit"})").size(),
            1u);
}

TEST(AcpUpdates, UsageUpdateKeepsTheRecordAndWritesNothing) {
  struct Case {
    const char* update;
    bool cost_present;
  };
  // The cost counts as present for the positive USD amount only. EUR clears it, and so does the
  // third case, which has both a negative amount and a lowercase currency. The record itself is
  // stored in all three, even where `used` or `size` is absent.
  const Case cases[] = {
      {R"({"sessionUpdate":"usage_update","used":8679,"size":128000,"cost":{"amount":0.12,"currency":"USD"}})",
       true},
      {R"({"sessionUpdate":"usage_update","used":8679,"cost":{"amount":0.12,"currency":"EUR"}})",
       false},
      {R"({"sessionUpdate":"usage_update","size":5,"cost":{"amount":-1,"currency":"usd"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // A new slot for each case, so that a record left by the case before can't satisfy the check.
    UsageSlot usage;
    EXPECT_TRUE(translate(c.update, usage).empty());
    auto record = usage.read();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->cost_present, c.cost_present);
  }
  UsageSlot usage;
  translate(R"({"sessionUpdate":"usage_update","used":10,"size":20})", usage);
  // The slot is read twice in a row, so reading must leave the record in place.
  EXPECT_EQ(usage.read()->used, 10u);
  EXPECT_EQ(usage.read()->size, 20u);
}

// The content here is a bare string and not a text block; it must be read as the same kind of
// text.
TEST(AcpUpdates, GeminiEventsCarryItsAgentId) {
  UsageSlot usage;
  auto events = translate(R"({"sessionUpdate":"agent_message_chunk","content":"plain"})", usage,
                          AgentId::Gemini);
  EXPECT_EQ(std::get<AssistantDelta>(events[0]), (AssistantDelta{"plain", AgentId::Gemini}));
}

TEST(AcpUpdates, UnreadableUpdatesAreSkippedWithOneWarningPerReason) {
  struct Case {
    const char* params;
    std::optional<std::string> reason;
  };
  // No reason means the update can be read. A kind nobody knows passes, since it still becomes a
  // system event, but a known kind with a missing or mistyped field doesn't. An update without a
  // kind is refused here, although the translation alone would give an `unknown` event for it.
  const Case cases[] = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})",
       std::nullopt},
      {R"({"sessionId":"s","update":{"sessionUpdate":"brand_new_kind"}})", std::nullopt},
      {R"({"update":{"sessionUpdate":"plan","entries":[]}})", "missing field `sessionId`"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":7}})",
       "invalid type for `content`: a number, expected an object"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call"}})", "missing field `toolCallId`"},
      {R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-3}})",
       "invalid type for `used`: a number, expected an unsigned integer"},
      {R"({"sessionId":"s","update":{"text":"no kind"}})", "missing field `sessionUpdate`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(acp_update_schema_error(bj::parse(c.params)), c.reason);
  }

  qb::test::LogCapture log;
  // One object serves all the calls below, because it has to remember which reasons it has already
  // warned about.
  SkipUnparseableAcpNotifications skip;
  const auto bad = bj::parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call"}})");
  // Both calls must skip, though only the first may warn: the limit is on the log and not on the
  // skipping. The same bad params under another method are let through, as the check applies to
  // `session/update`.
  EXPECT_TRUE(skip.skip("session/update", bad));
  EXPECT_TRUE(skip.skip("session/update", bad));
  EXPECT_FALSE(skip.skip("session/other", bad));
  EXPECT_FALSE(skip.skip("session/update", bj::parse(cases[0].params)));
  const std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(text, "cannot parse a session/update notification"), 1u);
  // The warning names the kind of the skipped update, here `tool_call`, and not just the missing
  // field.
  EXPECT_NE(text.find("skipped=tool_call"), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::agents::acp
