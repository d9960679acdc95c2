// Card lines of the plan mirror, title words, verifier roles, the backstop
// warning with its trace, and the newest result of a turn.

#include "board/plan_card_line.h"

#include <gtest/gtest.h>

#include "board/card_title_text.h"
#include "support/log_capture.h"

namespace qb::plan_text {
namespace {

TEST(PlanCardLine, StatusLabelsAndRoleTagsFromTheEnd) {
  struct Case {
    std::string line;
    PlanCardLine answer;
  };
  // Answers stand in the order title, role, status. Tags are taken off the end until one is not
  // known, and the last of a kind wins: "Both [done] [blocked]" loses both labels and is blocked.
  // A line that is only "[done]" gets the status but keeps its text, so the title is not empty.
  const std::vector<Case> cases = {
      {"Ship it [Done] (role: tester)", {"Ship it", "tester", "done"}},
      {"Fix [menu] in [review]", {"Fix [menu] in", std::nullopt, "review"}},
      {"Fix [later]", {"Fix [later]", std::nullopt, std::nullopt}},
      {"  Draw [UP-NEXT]  ", {"Draw", std::nullopt, "up-next"}},
      {"Tune (role:  coder ) [awaiting] (role: tester)", {"Tune", "tester", "awaiting"}},
      {"Both [done] [blocked]", {"Both", std::nullopt, "blocked"}},
      {"[done]", {"[done]", std::nullopt, "done"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_plan_card_line(c.line), c.answer) << c.line;

  // Two hundred characters, not bytes.
  std::string long_line;
  for (int i = 0; i < 250; ++i) long_line += "é";
  const PlanCardLine cut = parse_plan_card_line(long_line);
  // Each é takes two bytes in UTF-8, so 250 of them cut to 200 characters leave 400 bytes.
  EXPECT_EQ(cut.title.size(), 400u);
}

TEST(PlanCardLine, TitlesWordsAndVerifiers) {
  // Curly quotes, doubled spaces, capitals and closing punctuation must not keep two titles from
  // matching.
  EXPECT_EQ(normalize_card_title("\u201cBuild\u201d  the  Map.:"), "build the map");
  EXPECT_EQ(title_words("Run the test-suite twice"),
            (std::vector<std::string>{"run", "the", "test", "suite", "twice"}));
  EXPECT_TRUE(is_verifier_role(RoleId::tester()));
  // The custom role spelled "tester" is refused too: the built-in role counts, not its text.
  for (const RoleId& role :
       {RoleId::lead(), RoleId::coder(), RoleId::reviewer(), RoleId::researcher(),
        RoleId::custom("designer"), RoleId::custom("tester")})
    EXPECT_FALSE(is_verifier_role(role)) << role.text();
}

TEST(PlanCardLine, BackstopWarningWritesItsTrace) {
  test::LogCapture log;
  warn_verify_dep_unattributed("Run the tests", "no subject");
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, kVerifyDepUnattributedWarning), 1u) << text;
  // The raw text also fixes the order of the trace's members: card, reason, subtype.
  EXPECT_EQ(
      test::LogCapture::count(
          text,
          R"("card":"Run the tests","reason":"no subject","subtype":"verify_dep_unattributed")"),
      1u)
      << text;
}

TEST(PlanCardLine, LatestResultSucceeded) {
  using events::AgentEvent;
  events::ResultEvent success;
  success.subtype = events::ResultSubtype::success();
  events::ResultEvent interrupted;
  interrupted.subtype =
      events::ResultSubtype::with_outcome(events::ResultSubtype::Kind::Interrupted, {});
  const AgentEvent ok = success;
  const AgentEvent failed = interrupted;
  const AgentEvent text = events::AssistantDelta{};
  EXPECT_EQ(latest_result_succeeded(std::vector<AgentEvent>{}), std::nullopt);
  EXPECT_EQ(latest_result_succeeded(std::vector<AgentEvent>{text}), std::nullopt);
  // The last result event decides, and other events after it are passed over: failed, ok, text
  // gives true. With no result event the answer is nullopt, which is not the same as false.
  EXPECT_EQ(latest_result_succeeded(std::vector<AgentEvent>{failed, ok, text}), true);
  EXPECT_EQ(latest_result_succeeded(std::vector<AgentEvent>{ok, failed}), false);
}

}  // namespace
}  // namespace qb::plan_text
