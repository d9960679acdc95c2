// The next hop after a settled turn: the trailing question the turn ended on
// and the arm the board and that question choose.

#include "agents/turn/next_hop.h"

#include <gtest/gtest.h>

namespace qb::agents::turn {
namespace {

using K = ContinuationKind;

events::AgentEvent hop_delta(std::string text) { return events::AssistantDelta{std::move(text), {}}; }

struct TrailingCase {
  std::string name;
  std::deque<events::AgentEvent> recent;
  std::string text;
  std::optional<std::string> question;
};

TEST(NextHopQuestion, OnlyTheLastParagraphIsAskedOf) {
  events::ToolUseStart tool;
  events::FileEdit edit;
  events::ResultEvent success;
  const std::vector<TrailingCase> cases = {
      {"question in the last paragraph", {hop_delta("x")},
       "I changed the loader.\n\nShould I proceed?", "Should I proceed?"},
      {"question only in an earlier paragraph", {hop_delta("x")},
       "Was the old loader wrong? Yes.\n\nI replaced it with the new one.", std::nullopt},
      {"a blank line of spaces ends the paragraph", {hop_delta("x")},
       "First part?\n   \nWhich option do you want", "Which option do you want"},
      {"blocker phrase without a question mark", {hop_delta("x")},
       "Work so far.\n\nI am blocked on the missing API key.",
       "I am blocked on the missing API key."},
      {"phrase in capitals, kept as written", {hop_delta("x")}, "  PLEASE CONFIRM the port.  ",
       "PLEASE CONFIRM the port."},
      {"no question", {hop_delta("x")}, "Added the level.\n\nIt loads.", std::nullopt},
      {"blank text", {hop_delta("x")}, "   ", std::nullopt},
      {"stopped inside a tool call", {hop_delta("x"), tool, events::SystemEvent{}},
       "Should I proceed?", std::nullopt},
      {"closing phrase in the newest delta", {hop_delta("Implementation complete.")},
       "Should I proceed?", std::nullopt},
      {"a file edit with a successful result", {edit, hop_delta("x"), success}, "Anything else?",
       std::nullopt},
      {"no event at all", {}, "Ready?", "Ready?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trailing_question(c.recent, c.text), c.question) << c.name;
}

TEST(NextHopQuestion, TheQuestionIsCutToItsLastFiveHundredCharacters) {
  std::string long_paragraph;
  for (int i = 0; i < 300; ++i) long_paragraph += "é ";
  long_paragraph += "what now?";
  auto question = trailing_question({hop_delta("x")}, "Intro.\n\n" + long_paragraph);
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->ends_with("what now?"));
  std::size_t chars = 0;
  for (unsigned char c : *question)
    if ((c & 0xC0) != 0x80) ++chars;
  EXPECT_EQ(chars, kTrailingQuestionChars);
}

std::string hop_board(std::string cards) {
  return R"([{"id":"ph1","name":"One","cards":[)" + cards + "]}]";
}
std::string hop_card(std::string id, std::string status, std::string extra = "") {
  return R"({"id":")" + id + R"(","title":")" + id + R"(","status":")" + status + "\"" + extra +
         "}";
}

struct NextArmCase {
  std::string name;
  std::string board_text;
  std::optional<std::string> question;
  ContinuationAction action;
};

TEST(NextHopArms, EachBoardStateTakesItsArm) {
  const std::optional<std::string> asked = "Should I proceed?";
  const std::vector<NextArmCase> cases = {
      {"a ready card", hop_board(hop_card("c1", "done") + "," + hop_card("c2", "up-next")), asked,
       {K::Continue, "c2", RoleId::coder(), false, std::nullopt}},
      {"a card in progress", hop_board(hop_card("c1", "doing", R"(,"role":"tester")")), std::nullopt,
       {K::Resume, "c1", RoleId::tester(), false, std::nullopt}},
      {"a card in review", hop_board(hop_card("c1", "done") + "," + hop_card("c2", "review")), asked,
       {K::Blocked, "c2", RoleId::coder(), false, std::nullopt}},
      {"all done with a question", hop_board(hop_card("c1", "done")), asked,
       {K::NeedsYou, std::nullopt, std::nullopt, false, asked}},
      {"all done", hop_board(hop_card("c1", "done")), std::nullopt,
       {K::Settle, std::nullopt, std::nullopt, true, std::nullopt}},
      {"an empty board", "[]", std::nullopt,
       {K::Settle, std::nullopt, std::nullopt, false, std::nullopt}},
      {"a board that does not parse", "{not json", std::nullopt,
       {K::Settle, std::nullopt, std::nullopt, false, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_continuation(c.board_text, c.question), c.action) << c.name;
  EXPECT_EQ(flush_boundary(K::Blocked), "blocked-terminal");
  EXPECT_EQ(flush_boundary(K::Resume), std::nullopt);
}

}  // namespace
}  // namespace qb::agents::turn
