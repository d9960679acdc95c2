// The role order read and its readings, a card's own role, and the phase
// gate's item texts.

#include <gtest/gtest.h>

#include "agents/role_lookup.h"
#include "board/course_fixture.h"
#include "core/role_id/role_order.h"

namespace qb::agents {
namespace {

using Strings = std::vector<std::string>;

TEST(RoleOrderReadings, FallBackToOneCoder) {
  struct Case {
    std::string text;
    Strings order;
    std::set<RoleId> set;
  };
  // The two readings treat the same text differently. The order drops blank names and keeps the
  // others as written, so "coder:2" stays "coder:2"; the set turns names into roles, so "coder:2"
  // becomes coder and " " becomes a custom role. For [" "] the order is therefore empty and falls
  // back to coder, while the set holds the custom role alone. One element that is not a string, as
  // in ["lead",3], discards the whole list in both.
  const Case cases[] = {
      {R"(["lead"," ","coder"])",
       {"lead", "coder"},
       {RoleId::lead(), RoleId::coder(), RoleId::custom(" ")}},
      {R"([" "])", {"coder"}, {RoleId::custom(" ")}},
      {"[]", {"coder"}, {RoleId::coder()}},
      {R"("coder")", {"coder"}, {RoleId::coder()}},
      {"not json", {"coder"}, {RoleId::coder()}},
      {R"(["lead",3])", {"coder"}, {RoleId::coder()}},
      {R"([" coder"])", {" coder"}, {RoleId::custom(" coder")}},
      {R"(["coder:2","reviewer"])", {"coder:2", "reviewer"}, {RoleId::coder(), RoleId::reviewer()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_order_or_default(c.text), c.order) << c.text;
    EXPECT_EQ(role_set_from_order_json(c.text), c.set) << c.text;
  }
}

class RoleOrderReadTest : public course::test_support::CourseFixture {};

TEST_F(RoleOrderReadTest, AProjectWithoutARowAnswersNothing) {
  exec("UPDATE projects SET role_order_json = '[\"lead\"]' WHERE id = 'p1'");
  EXPECT_EQ(run(fetch_role_order_json(registry_, "p1")).value(), R"(["lead"])");
  // A project without a row is a successful read that holds no value, unlike the failures below,
  // which return an error.
  EXPECT_EQ(run(fetch_role_order_json(registry_, "nope")).value(), std::nullopt);

  EXPECT_EQ(run(fetch_role_order_json(nullptr, "p1")).error().message(), kNoDatabaseStateText);
  EXPECT_EQ(
      run(fetch_role_order_json(std::make_shared<db::PoolRegistry>(), "p1")).error().message(),
      "quillbark.db connection not initialized");
  // Dropping the table makes the statement itself fail. It comes last because later reads of
  // projects in this test would fail too.
  exec("DROP TABLE projects");
  auto broken = run(fetch_role_order_json(registry_, "p1"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("SELECT projects.role_order_json: "))
      << broken.error().message();
}

TEST(CardRoleOr, ReadsTheFirstCardsTrimmedRole) {
  // Card c1 stands in two columns; the first one wins, so " tester " is trimmed and used, and
  // "designer" is passed over. A blank role (c2) and an absent one (c3) both give the fallback.
  const std::string board =
      R"([{"id":"a","cards":[{"id":"c1","status":"doing","role":" tester "},)"
      R"({"id":"c2","status":"doing","role":"  "},{"id":"c3","status":"doing"}]},)"
      R"({"id":"b","cards":[{"id":"c1","status":"doing","role":"designer"}]}])";
  struct Case {
    std::string_view board;
    std::optional<std::string_view> card;
    RoleId want;
  };
  const Case cases[] = {
      {board, "c1", RoleId::tester()},       {board, "c2", RoleId::lead()},
      {board, "c3", RoleId::lead()},         {board, "c9", RoleId::lead()},
      {board, std::nullopt, RoleId::lead()}, {"not a board", "c1", RoleId::lead()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(card_role_or(c.board, c.card, RoleId::lead()), c.want) << c.card.value_or("none");
}

TEST(PhaseGateTexts, BulletLineAndItemLabels) {
  EXPECT_EQ(bullet_line("Combat"), "  - Combat");
  // A label is the first string among title, name and id. The number in the second title is
  // skipped in favour of the name "B", and the last two items have no label and are left out, so
  // five items give three labels.
  std::vector<boost::json::value> items = {
      boost::json::object{{"title", "A"}, {"name", "no"}},
      boost::json::object{{"title", 1}, {"name", "B"}},
      boost::json::object{{"id", "c"}},
      boost::json::object{{"x", "y"}},
      boost::json::value("plain"),
  };
  EXPECT_EQ(item_label(items), (Strings{"A", "B", "c"}));
}

}  // namespace
}  // namespace qb::agents
