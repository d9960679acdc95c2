/*
 * Pins down how board text is read and written: which texts are accepted, which sentence and
 * position a refusal carries, what survives a round trip, and which milestone the active phase
 * names. Parsing is strict about the shape of most members it knows and carries free ones along,
 * and the serialiser then writes one fixed form.
 */
#include "board/course_model.h"

#include <gtest/gtest.h>

#include <string>

#include "board/board_serializer.h"
#include "board/course_store.h"

namespace qb::course {
namespace {

// The message is built just when the check fails, so error() is not called on a good board.
std::string round_trip(std::string_view text) {
  auto board = parse_course_cards(text);
  EXPECT_TRUE(board) << text << ": " << board.error().message();
  if (!board) return "";
  return agents::serialize_course_cards(*board).value();
}

TEST(CourseModel, WritesTheFixedFormAndKeepsFreeMembers) {
  const std::string in =
      R"( [ {"name":"Build","id":"ph1","cards":[)"
      R"({"title":"A","id":"c1","role":null,"status":"up-next","dependsOn":["x",1,null,"y"],)"
      R"("meta":{"z":[1,{"b":2,"a":1}],"n":1.0}},)"
      R"({"id":"c2","dependsOn":"c1","status":"done","createdBy":"lead","origin":"plan","role":"tester"}],)"
      R"("pendingApproval":null,"origin":"lead-plan","archived":false},)"
      R"({"cards":[],"pendingApproval":true,"state":"upcoming"} ] )";
  // Known members come first in a fixed order, then the free ones sorted by key, here id, meta,
  // title. Known members set to null vanish, false stays, and dependsOn keeps its texts or goes if
  // it is no list. Inside a free member nothing moves: b stays before a and 1.0 stays 1.0.
  const std::string out =
      R"([{"cards":[{"status":"up-next","dependsOn":["x","y"],"id":"c1",)"
      R"("meta":{"z":[1,{"b":2,"a":1}],"n":1.0},"title":"A"},)"
      R"({"status":"done","role":"tester","origin":"plan","createdBy":"lead","id":"c2"}],)"
      R"("origin":"lead-plan","archived":false,"id":"ph1","name":"Build"},)"
      R"({"cards":[],"pendingApproval":true,"state":"upcoming"}])";
  EXPECT_EQ(round_trip(in), out);
  // Writing is stable: its own output comes back unchanged.
  EXPECT_EQ(round_trip(out), out);

  auto board = parse_course_cards(in).value();
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0].cards[0].role, std::nullopt);
  EXPECT_EQ(board[0].cards[0].depends_on, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(board[0].cards[1].depends_on, std::nullopt);
  EXPECT_EQ(board[0].id(), "ph1");
  EXPECT_EQ(find_card(board, "c2")->status, "done");
  EXPECT_EQ(round_trip("[]"), "[]");
}

TEST(CourseModel, AcceptsAndRefusesBoardTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Columns count from 1, with 0 for the empty text. A missing member is reported at the closing
  // brace, the 13th character of [{"name":"x"}]. Repeats are refused for known members, even where
  // the first dependsOn is no list, but a free member may repeat.
  const Case cases[] = {
      {"[]", ""},
      {"  []\n", ""},
      {R"([{"cards":[]}])", ""},
      {R"([{"cards":[{"status":"x","extra":1,"extra":2}]}])", ""},
      {"", "at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {R"([[]])", "invalid type: sequence, expected struct CoursePhase at line 1 column 2"},
      {R"([{"cards":[[]]}])",
       "invalid type: sequence, expected struct CourseCard at line 1 column 12"},
      {R"([{"name":"x"}])", "missing field `cards` at line 1 column 13"},
      {R"([{"cards":null}])",
       "invalid type: null, expected an array of cards for member `cards` at line 1 column 14"},
      {R"([{"cards":[{"id":"a"}]}])", "missing field `status` at line 1 column 21"},
      {R"([{"cards":[{"status":null}]}])",
       "invalid type: null, expected a string for member `status` at line 1 column 25"},
      {R"([{"cards":[{"state":"done"}]}])", "missing field `status`"},
      {R"([{"cards":[{"status":"a","role":5}]}])", "expected a string or null for member `role`"},
      {R"([{"cards":[],"pendingApproval":"yes"}])",
       "expected a boolean or null for member `pendingApproval`"},
      {R"([{"cards":[{"status":"a","status":"b"}]}])", "duplicate field `status`"},
      {R"([{"cards":[],"cards":[]}])", "duplicate field `cards`"},
      {R"([{"cards":[{"status":"a","dependsOn":1,"dependsOn":[]}]}])",
       "duplicate field `dependsOn`"},
  };
  for (const auto& c : cases) {
    auto board = parse_course_cards(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(board) << c.text << ": " << board.error().message();
      continue;
    }
    // Fatal, because error() below needs a refused board.
    ASSERT_FALSE(board) << c.text;
    EXPECT_NE(board.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << board.error().message();
  }
}

TEST(CourseModel, RefusesNestingDeeperThan128) {
  auto nested = [](int depth) {
    std::string inner(depth, '[');
    inner += std::string(depth, ']');
    // The outer array, the phase, the cards array and the card are the four levels around x, so
    // 124 more reach 128 exactly and 125 go one past it.
    return R"([{"cards":[{"status":"a","x":)" + inner + "}]}]";
  };
  // The board itself takes four levels.
  EXPECT_TRUE(parse_course_cards(nested(124)));
  EXPECT_FALSE(parse_course_cards(nested(125)));
}

TEST(CourseModel, NamesTheActivePhasesMilestone) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  const std::string open = R"("cards":[{"status":"doing"}])";
  const std::string done = R"("cards":[{"status":"done"}])";
  struct Case {
    std::string text;
    Answer answer;
  };
  // The first phase that has open cards and is not archived decides. If it has no milestone while
  // another phase does, the answer is a pair of empty texts; a board whose sole milestone has a
  // blank name gives none. In the archived case null is enough to pass over a, while a blank text
  // leaves b active. A card without status makes the whole text unreadable.
  const Case cases[] = {
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"[{" + done + "}]", std::nullopt},
      {R"([{"milestoneId":"m","milestoneName":"  ",)" + open + "}]", std::nullopt},
      {R"([{"milestoneId":"m","milestoneName":"Alpha",)" + open + "}]", Answer{{"m", "Alpha"}}},
      {R"([{"milestoneId":"a","milestoneName":"A",)" + done + R"(},{"milestoneId":"a",)" + done +
           R"(},{"milestoneId":"b","milestoneName":"B",)" + open +
           R"(},{"milestoneId":"b","milestoneName":"other",)" + open + "}]",
       Answer{{"b", "B"}}},
      {"[{" + open + R"(},{"milestoneId":"m","milestoneName":"M",)" + open + "}]",
       Answer{{"", ""}}},
      {R"([{"archived":null,"milestoneId":"a","milestoneName":"A",)" + open +
           R"(},{"archived":" ","milestoneId":"b","milestoneName":"B",)" + open + "}]",
       Answer{{"b", "B"}}},
      {R"([{"cards":[{"state":"doing"}]}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(board_active_phase(c.text), c.answer) << c.text;
}

}  // namespace
}  // namespace qb::course
