#include "board/cold_brief.h"

#include <gtest/gtest.h>

namespace qb::course {
namespace {

const std::string kBriefBoard =
    R"([{"name":"Setup","stableKey":"setup","milestoneId":"m1","milestoneName":"Alpha",)"
    R"("cards":[{"id":"S","role":"coder","status":"done"}]},)"
    R"({"name":"Core","stableKey":"core","milestoneId":"m1","desc":"Make the loop.",)"
    R"("cards":[{"id":"A","title":"  Jump  ","desc":"Jump on space","question":"How high?",)"
    R"("role":"coder","status":"doing"},{"id":"B","role":"tester","status":"up-next"}]},)"
    R"({"title":"Polish","milestoneId":"m2","cards":[{"id":"C","role":"coder","status":"up-next"}]}])";

TEST(ColdBrief, TheSectionsComeInBriefOrderWithTheirHeadings) {
  auto brief = cold_brief(kBriefBoard, "coder", std::string("state text  \n"), std::string("   "),
                          std::string(""), std::string("### tester\nnotes"));
  ASSERT_TRUE(brief);
  EXPECT_EQ(*brief,
            "ACTIVE CARD: Jump\nGoal: Jump on space\nOpen question: How high?\n"
            "\nPROJECT STATE:\nstate text\n"
            "\nMilestone 1 of 2 ('Alpha'), phase 2/2\nPHASE PLAN (Core [core]):\nMake the loop.\n"
            "This phase has 1 other active card(s); see the task list below for the full set.\n"
            "\nEXISTING BOARD PHASES:\n- Setup (key: setup)\n- Core (key: core)\n- Polish (no key "
            "yet)\nWhen you re-plan one of the phases listed above, reuse its EXACT (key: ...) "
            "slug so the board updates that phase in place instead of adding a second copy of "
            "it. A phase shown as \"(no key yet)\" has no slug: give it one now, keep its title "
            "EXACTLY as listed above, and reuse that same slug every time you re-plan it after "
            "this. Mint a NEW slug only for genuinely new work that is not already listed above.\n"
            "\nRECENT DECISIONS:\n\n"
            "\nPEER ACTIVITY:\n### tester\nnotes\n"
            "\nYour role and instructions are in your system prompt. Follow them."
            "\nTOUCHED FILES: run git status and git diff to see recent changes in this repo.");
}

TEST(ColdBrief, NoActiveCardOrBoardGivesNoneAndAnOversizedBriefDropsItsNotesFirst) {
  EXPECT_FALSE(cold_brief(kBriefBoard, "reviewer", {}, {}, {}, {}));
  EXPECT_FALSE(cold_brief("{bad", "coder", {}, {}, {}, {}));
  EXPECT_FALSE(format_board_phases("[]"));
  const std::string big(1500, 'x');
  std::string phases = "[";
  for (int i = 0; i < 40; ++i)
    phases += std::string(i ? "," : "") + R"({"name":"P)" + std::to_string(i) + R"(","desc":")" +
              big + R"(","cards":[{"id":"c)" + std::to_string(i) +
              R"(","role":"coder","status":"doing"}]})";
  phases += "]";
  auto brief = cold_brief(phases, "coder", std::string(4000, 's'), std::string(2000, 'r'),
                          std::string(2000, 'd'), std::string(2000, 'p'));
  ASSERT_TRUE(brief);
  EXPECT_LE(brief->size(), 20000u);
  EXPECT_NE(brief->find("PEER ACTIVITY:"), std::string::npos);
  EXPECT_NE(brief->find("[... truncated 500 chars ...]"), std::string::npos);  // state cut to 3500
}

}  // namespace
}  // namespace qb::course
