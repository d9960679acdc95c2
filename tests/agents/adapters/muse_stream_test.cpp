/*
 * Pins the event that translate_muse_line gives for a line of Muse output. One table pairs input
 * lines with expected events, which small helpers build from the event types, and both sides are
 * serialized before they are compared. The translator returns an event even for input it cannot
 * place: Unknown then carries the parsed JSON, or the raw text if parsing failed.
 */
#include "agents/adapters/muse_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json/parse.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;
using namespace qb::events;
using Kind = ResultSubtype::Kind;

// The parse result is dereferenced without a check, so pass only valid JSON.
bj::value parsed(std::string_view text) {
  return *json::parse(text);
}

// Only the subtype is set. The other fields keep their defaults, and the translator has to leave
// them at the same values for the texts to match.
ResultEvent result(ResultSubtype subtype) {
  ResultEvent r;
  r.subtype = std::move(subtype);
  return r;
}

// An empty text means the line gave no reason, as in the "cancelled" row, while "boom" in the
// failed row is the payload's reason.
ResultSubtype outcome(Kind kind, std::string code, std::optional<std::string> text,
                      VendorDisposition disposition) {
  return ResultSubtype::with_outcome(kind, {std::move(code), std::move(text), disposition});
}

TEST(MuseStream, EachLineBecomesItsOneEvent) {
  // The whole message is compared, so a change to its wording in the adapter has to be made here
  // too.
  const std::string cancelled =
      "Muse Code asked a question in the middle of this turn. A seat cannot answer one, so the "
      "Muse CLI cancelled its own question and carried on, which means the answer below may rest "
      "on an assumption it had to make. Put the missing detail in your next prompt and ask again.";
  // Without a stream id the line still starts a session, with an empty id, rather than falling
  // back to Unknown.
  const std::string submit_no_stream =
      R"({"payload_type":"runtime.command.accepted","payload":{"command_kind":"turn.submit"}})";
  // Differs from the line above in its command_kind, which shows that payload_type alone does not
  // decide the event.
  const std::string accepted_other =
      R"({"payload_type":"runtime.command.accepted","payload":{"command_kind":"turn.other"}})";
  // A decision of "allow" stays Unknown, whereas "deny: writes outside" in the table becomes a
  // recoverable error that quotes the decision.
  const std::string allowed =
      R"({"payload_type":"task.lifecycle.side_effect_intent","payload":{"event":{"policy_decision":"allow"}}})";
  const std::string other_type = R"({"payload_type":"run.started","payload":{}})";
  const std::string typeless = R"({"payload":{"text":"x"}})";
  const std::string numeric_type = R"({"payload_type":7})";

  struct Case {
    std::string line;
    AgentEvent expected;
  };
  // In the run.terminal rows the payload's terminal value picks the outcome, not the suffix of
  // payload_type: "run.terminal.x" with "cancelled" is Interrupted. The match is case-sensitive,
  // so "Completed" is Indeterminate and is kept as the code, and a payload without the value gets
  // "missing-terminal".
  const std::vector<Case> cases = {
      {"not json {", Unknown{bj::value("not json {")}},
      {"[1,2]", Unknown{parsed("[1,2]")}},
      {typeless, Unknown{parsed(typeless)}},
      {numeric_type, Unknown{parsed(numeric_type)}},
      {R"({"payload_type":"runtime.command.accepted","payload":{"command_kind":"turn.submit"},"stream":{"id":"st-1"}})",
       SessionStart{"st-1", AgentId::Muse, "unknown", std::nullopt, std::nullopt}},
      {submit_no_stream, SessionStart{"", AgentId::Muse, "unknown", std::nullopt, std::nullopt}},
      {R"({"payload_type":"runtime.command.accepted","payload":{"command_kind":"user_input.cancel"}})",
       ErrorEvent{cancelled, true, std::nullopt}},
      {accepted_other, Unknown{parsed(accepted_other)}},
      {R"({"payload_type":"run.output.delta","payload":{"text":"Hel"}})",
       AssistantDelta{"Hel", {}}},
      {R"({"payload_type":"run.output.delta"})", AssistantDelta{"", {}}},
      {R"({"payload_type":"task.lifecycle.side_effect_intent","payload":{"event":{"policy_decision":"deny: writes outside"}}})",
       ErrorEvent{"Muse Code's own permission policy refused a tool call on this turn. The "
                  "decision it recorded was deny: writes outside.",
                  true, std::nullopt}},
      {allowed, Unknown{parsed(allowed)}},
      {R"({"payload_type":"run.terminal.done","payload":{"terminal":"completed","reason":"ok"}})",
       result(ResultSubtype::success())},
      {R"({"payload_type":"run.terminal.failed","payload":{"terminal":"failed","reason":"boom"}})",
       result(outcome(Kind::NonRetryableFailure, "failed", "boom", VendorDisposition::Unknown))},
      {R"({"payload_type":"run.terminal.x","payload":{"terminal":"cancelled"}})",
       result(outcome(Kind::Interrupted, "cancelled", std::nullopt,
                      VendorDisposition::PrecededTheFailure))},
      {R"({"payload_type":"run.terminal.anything"})",
       result(outcome(Kind::Indeterminate, "missing-terminal", std::nullopt,
                      VendorDisposition::Unknown))},
      {R"({"payload_type":"run.terminal.","payload":{"terminal":"Completed"}})",
       result(outcome(Kind::Indeterminate, "Completed", std::nullopt, VendorDisposition::Unknown))},
      {other_type, Unknown{parsed(other_type)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_event_to_json(translate_muse_line(c.line)), agent_event_to_json(c.expected))
        << c.line;
}

}  // namespace
}  // namespace qb::agents
