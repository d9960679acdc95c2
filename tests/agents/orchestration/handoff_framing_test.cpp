// The prompt a downstream role starts with: the frame per rule and roles, how
// the previous output is carried, and how the two are joined.

#include "agents/orchestration/handoff_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/orchestration/output_api_error.h"

namespace qb::agents {
namespace {

using Kind = events::ResultSubtype::Kind;
using events::VendorDisposition;

// Runs the two steps of a handoff, framing and then joining, so that a test can compare the
// finished prompt with one string.
std::string prompt(HandoffRuleId rule, RoleId source, RoleId target, std::string_view output,
                   std::optional<HandoffOutcome> outcome = std::nullopt) {
  return previous_turn_text_for_handoff(
      frame_handoff_prompt(rule, std::move(source), std::move(target), output, outcome));
}

// The frame depends on the pair of roles as well as on the rule. Tester to coder reads the same
// under TesterBlock and RequestHop, while coder to tester under CoderTestHop has its own text.
// Where no special text applies, the frame names the source role, and a custom role appears with
// its quoted name.
TEST(HandoffFraming, FramesComeFromTheFirstMatchingRow) {
  struct Case {
    HandoffRuleId rule;
    RoleId source;
    RoleId target;
    std::string frame;
  };
  const RoleId designer = RoleId::custom("designer");
  const Case cases[] = {
      {HandoffRuleId::LeadPlan, RoleId::lead(), RoleId::coder(), "Plan to implement:"},
      {HandoffRuleId::RevLoop, RoleId::reviewer(), RoleId::coder(), "Requested changes to apply:"},
      {HandoffRuleId::ResearchHop, RoleId::researcher(), RoleId::coder(),
       "Research findings for this implementation:"},
      {HandoffRuleId::TesterBlock, RoleId::tester(), RoleId::coder(),
       "Tests failed. Fix the code so the suite passes:"},
      {HandoffRuleId::DesignCheckHop, designer, RoleId::coder(),
       "Rework the UI to match the design contract:"},
      {HandoffRuleId::LeadResearchHop, RoleId::lead(), RoleId::researcher(),
       "Plan to research before implementation:"},
      {HandoffRuleId::CoderTestHop, RoleId::coder(), RoleId::tester(),
       "Run the test suite against this change and report PASS/FAIL:"},
      {HandoffRuleId::ResearchReturnHop, RoleId::researcher(), RoleId::lead(),
       "Research findings to inform your plan:"},
      {HandoffRuleId::CoderHop, RoleId::coder(), RoleId::reviewer(), "Context from Coder:"},
      {HandoffRuleId::LeadApprove, RoleId::lead(), RoleId::reviewer(), "Context from Lead:"},
      {HandoffRuleId::RequestHop, RoleId::tester(), RoleId::coder(),
       "Tests failed. Fix the code so the suite passes:"},
      {HandoffRuleId::CoderHop, RoleId::custom("artist"), RoleId::tester(),
       "Context from Custom(\"artist\"):"},
  };
  for (const auto& c : cases) {
    auto parts = frame_handoff_prompt(c.rule, c.source, c.target, "x", std::nullopt);
    EXPECT_EQ(parts.frame, c.frame) << c.frame;
    // RequestHop by itself does not set this flag: the tester to coder row uses that rule and
    // still expects false. The lead has to be the target as well.
    EXPECT_FALSE(parts.request_to_lead) << c.frame;
  }
  auto design = frame_handoff_prompt(HandoffRuleId::DesignAuthorHop, RoleId::coder(), designer, "x",
                                     std::nullopt);
  EXPECT_TRUE(design.frame.starts_with("Take the built view layer and author"));
  EXPECT_TRUE(design.frame.ends_with("a logic change you must not make:"));
  auto block = frame_handoff_prompt(HandoffRuleId::DesignOwnerHop, designer, RoleId::lead(), "x",
                                    std::nullopt);
  EXPECT_TRUE(block.frame.starts_with("The Designer reviewed the built UI and returned BLOCK."));
}

// What is carried takes one of three forms: the output as it stands, the output under the
// partial-work preamble, or the withheld notice in its place. An output that reports an API error
// is withheld even under Success, and with no outcome given other text is carried unchanged.
TEST(HandoffFraming, CarryFollowsTheOutcomeAndTheApiErrorTest) {
  const std::string withheld = std::string(kWithheldNotice);
  const std::string partial = std::string(kPartialWorkPreamble) + "\n\nhalf done";
  struct Case {
    std::string name;
    std::string output;
    std::optional<HandoffOutcome> outcome;
    std::string body;  // what follows the frame and two line feeds; empty: the frame alone
  };
  // The interrupted pair differs in the disposition alone: text that preceded the failure is kept
  // under the preamble, text that is the failure is withheld. An empty output leaves nothing to
  // keep, so the notice stands in for it. CompletedWithNoWork is withheld despite
  // PrecededTheFailure, so the kind is weighed too.
  const Case cases[] = {
      {"success", "half done", HandoffOutcome{Kind::Success, VendorDisposition::Unknown},
       "half done"},
      {"no outcome, empty output", "", std::nullopt, ""},
      {"no outcome", "half done", std::nullopt, "half done"},
      {"api error in any case", "\n  api ERROR: 529 overloaded\nmore", std::nullopt, withheld},
      {"api error despite success", "API Error: x",
       HandoffOutcome{Kind::Success, VendorDisposition::Unknown}, withheld},
      {"api error only on the first non-blank line", "fine\nAPI Error: x", std::nullopt,
       "fine\nAPI Error: x"},
      {"interrupted, preceded", "half done",
       HandoffOutcome{Kind::Interrupted, VendorDisposition::PrecededTheFailure}, partial},
      {"interrupted, is the failure", "half done",
       HandoffOutcome{Kind::Interrupted, VendorDisposition::IsTheFailure}, withheld},
      {"retryable, preceded, empty output", "",
       HandoffOutcome{Kind::RetryableFailure, VendorDisposition::PrecededTheFailure}, withheld},
      {"capacity, unknown", "half done",
       HandoffOutcome{Kind::CapacityFailure, VendorDisposition::Unknown}, withheld},
      {"no work though text", "half done",
       HandoffOutcome{Kind::CompletedWithNoWork, VendorDisposition::PrecededTheFailure}, withheld},
      {"requires action", "half done",
       HandoffOutcome{Kind::RequiresAction, VendorDisposition::Unknown}, withheld},
      {"indeterminate", "half done",
       HandoffOutcome{Kind::Indeterminate, VendorDisposition::Unknown}, withheld},
  };
  for (const auto& c : cases) {
    const std::string got =
        prompt(HandoffRuleId::RevLoop, RoleId::reviewer(), RoleId::coder(), c.output, c.outcome);
    // An empty body expects the frame with no line feeds after it. The "interrupted, preceded"
    // case expects the frame, a blank line, the preamble, a blank line and then "half done".
    const std::string want =
        c.body.empty() ? "Requested changes to apply:" : "Requested changes to apply:\n\n" + c.body;
    EXPECT_EQ(got, want) << c.name;
  }
}

// RequestHop with the lead as target brings the flag, a longer frame that names the asking role in
// its two answer lines, and the BEGIN and END markers around the output.
TEST(HandoffFraming, ARequestToTheLeadIsWrappedAsData) {
  auto parts = frame_handoff_prompt(HandoffRuleId::RequestHop, RoleId::tester(), RoleId::lead(),
                                    "add a pause menu", std::nullopt);
  EXPECT_TRUE(parts.request_to_lead);
  EXPECT_TRUE(parts.frame.starts_with("A role (tester) has requested the following follow-up"));
  EXPECT_NE(parts.frame.find("\"accepted request from tester: <short summary>\""),
            std::string::npos);
  EXPECT_NE(parts.frame.find("\"rejected request from tester: <short summary>; reason: <one "
                             "line>\""),
            std::string::npos);
  EXPECT_TRUE(parts.frame.ends_with("The request follows:"));
  // The frame is copied first because parts is moved into the join on the next line.
  const std::string frame = parts.frame;
  EXPECT_EQ(previous_turn_text_for_handoff(std::move(parts)),
            frame + "\n\nBEGIN REQUEST\nadd a pause menu\nEND REQUEST");
}

TEST(HandoffFraming, LongOutputIsCutAtFourThousandCharacters) {
  std::string output;
  // Alternates one-byte and two-byte characters, so 5000 characters take 7500 bytes and the first
  // 4000 take 6000. A limit counted in bytes would cut at another place and fail the comparison.
  for (int i = 0; i < 5000; ++i) output += (i % 2 ? "é" : "a");
  auto parts = frame_handoff_prompt(HandoffRuleId::LeadPlan, RoleId::lead(), RoleId::coder(),
                                    output, std::nullopt);
  ASSERT_TRUE(parts.carried_text);
  std::string first;
  for (int i = 0; i < 4000; ++i) first += (i % 2 ? "é" : "a");
  // The notice counts the dropped characters, 5000 - 4000 = 1000, and is added on top of the 4000
  // kept ones.
  EXPECT_EQ(*parts.carried_text, first + "\n[... truncated 1000 chars ...]");
}

TEST(OutputApiError, ReadsRefusalKeysAndTheFirstLine) {
  struct Case {
    std::string text;
    bool reported;
  };
  // A refusal word counts as a quoted key before a colon or as a value after one; unquoted with
  // the colon behind it, it is plain text. The words "api error" count in any letter case at the
  // start of the first non-blank line, and "error" must end there, so "API Errors" does not match.
  const Case cases[] = {
      {R"({"type":"error","api_refusal_category": "cyber"})", true},
      {R"({"error": "model_refusal_no_fallback"})", true},
      {R"(reason:	api_refusal_explanation)", true},
      {"api_refusal_category: x", false},
      {"see api_refusal_category: x", false},
      {"  API error 500 from upstream", true},
      {"\n\n   Api Error: x", true},
      {"API Errors happen", false},
      {"done\napi error: later", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(output_reports_api_error(c.text), c.reported) << c.text;
}

}  // namespace
}  // namespace qb::agents
