// The continuation's card pickers over board texts, and the serialiser's
// forms the pickers' boards are written in.

#include "board/card_pickers.h"

#include <gtest/gtest.h>

#include "board/board_serializer.h"

namespace qb::course {
namespace {

TEST(CardPickers, FirstCardWithStatusTable) {
  struct Case {
    std::string board;
    std::string status;
    std::optional<ReadyCard> answer;
  };
  // A card without a text id is skipped and the search goes on: id 7 gives way to "b". A missing
  // role reads as coder, and "designer" is kept as a custom role. Status is compared exactly, so
  // neither "Doing" nor "doing " matches.
  const std::vector<Case> cases = {
      {R"([{"cards":[{"status":"doing"}]}])", "doing", std::nullopt},
      {R"([{"cards":[{"status":"doing","id":7},{"status":"doing","id":"b"}]}])", "doing",
       ReadyCard{"b", RoleId::coder()}},
      {R"([{"cards":[{"status":"done","id":"a"}]},{"cards":[{"status":"review","id":"r","role":"tester"}]}])",
       "review", ReadyCard{"r", RoleId::tester()}},
      {R"([{"cards":[{"status":"doing","id":"d","role":"designer"}]}])", "doing",
       ReadyCard{"d", RoleId::custom("designer")}},
      {R"([{"cards":[{"status":"Doing","id":"a"},{"status":"doing ","id":"b"}]}])", "doing",
       std::nullopt},
      {"not a board", "doing", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_card_with_status(c.board, c.status), c.answer) << c.board;
}

TEST(CardPickers, FirstReadyCardIsTheFirstReadyUpNextCard) {
  // b comes first but waits on a, which is still doing, so the pick moves on to c, which waits on
  // nothing.
  EXPECT_EQ(
      first_ready_card(
          R"([{"cards":[{"status":"doing","id":"a"},{"status":"up-next","id":"b","dependsOn":["a"]},)"
          R"({"status":"up-next","id":"c","role":"reviewer"}]}])"),
      (ReadyCard{"c", RoleId::reviewer()}));
  EXPECT_EQ(first_ready_card(R"([{"cards":[{"status":"done","id":"a"}]}])"), std::nullopt);
  EXPECT_EQ(first_ready_card("[not json"), std::nullopt);
}

TEST(CardPickers, EmptyBoardsSerialiseInTheirShortForms) {
  EXPECT_EQ(agents::serialize_course_cards(*parse_course_cards("[]")).value(), "[]");
  // The writer puts cards ahead of name whatever order the input had, and keeps the empty list
  // because cards is a required member.
  EXPECT_EQ(
      agents::serialize_course_cards(*parse_course_cards(R"([{"name":"P","cards":[]}])")).value(),
      R"([{"cards":[],"name":"P"}])");
}

}  // namespace
}  // namespace qb::course
