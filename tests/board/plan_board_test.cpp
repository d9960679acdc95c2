// The board built from a parsed plan, the degraded-plan test and the readers
// of an existing board.

#include "board/plan_board.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "support/log_capture.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::course {
namespace {

// Leaves each omitted field as nullopt, which the board code treats differently from an empty
// string: an empty heading still counts as a heading.
events::PlanItem step(std::string title, std::optional<std::string> phase = std::nullopt,
                      std::optional<std::string> role = std::nullopt,
                      std::optional<std::vector<std::string>> after = std::nullopt) {
  events::PlanItem item;
  item.text = std::move(title);
  item.phase = std::move(phase);
  item.role = std::move(role);
  item.depends_on = std::move(after);
  return item;
}

// Without a seated set, planned roles are not remapped. EXPECT_TRUE does not stop the test, so the
// "[]" fallback keeps the parse valid when no board was made.
boost::json::array board_of(const std::vector<events::PlanItem>& items,
                            const std::optional<std::set<RoleId>>& seated = std::nullopt) {
  auto text = remap_unseated_roles(items, seated);
  EXPECT_TRUE(text);
  return json::parse(text.value_or("[]")).value().as_array();
}

// Card ids are generated anew for each board, so a dependency can only be checked against an id
// read back from it.
std::string id_of(const boost::json::value& card) {
  return std::string(card.at("id").as_string());
}

TEST(PlanBoard, PhasesByHeadingIgnoreLetterCaseAndKeepTheirFirstGoal) {
  // "setup" joins "Setup" by heading without regard to case. " Release " is trimmed, and "Launch"
  // joins it because its key, trimmed to "rel", is the same: a shared key outweighs a different
  // heading.
  events::PlanItem later = step("Polish", "setup");
  later.phase_goal = "late goal";
  events::PlanItem keyed = step("Ship", " Release ");
  keyed.phase_key = "rel";
  events::PlanItem renamed = step("Tag", "Launch");
  renamed.phase_key = " rel ";
  auto board =
      board_of({step("Plain"), step("Same phase"), step("Build", "Setup"), later, keyed, renamed});
  // Six steps fold into three phases of two cards each, in order of first appearance.
  ASSERT_EQ(board.size(), 3u);
  // Steps without a heading are gathered under a default name, and only the first phase starts as
  // active.
  EXPECT_EQ(board[0].at("name"), "Phase 1");
  EXPECT_EQ(board[0].at("state"), "active");
  EXPECT_EQ(board[0].at("cards").as_array().size(), 2u);
  EXPECT_EQ(board[1].at("name"), "Setup");
  EXPECT_EQ(board[1].at("state"), "upcoming");
  // "Build" opened this phase without a goal, so the first goal to turn up, from "Polish", fills
  // it.
  EXPECT_EQ(board[1].at("desc"), "late goal");
  EXPECT_EQ(board[1].at("cards").as_array().size(), 2u);
  EXPECT_FALSE(board[1].as_object().contains("stableKey"));
  EXPECT_EQ(board[2].at("name"), "Release");
  EXPECT_EQ(board[2].at("stableKey"), "rel");
  EXPECT_EQ(board[2].at("cards").as_array().size(), 2u);
  const auto& card = board[1].at("cards").as_array()[0].as_object();
  EXPECT_EQ(card.at("title"), "Build");
  EXPECT_EQ(card.at("status"), "up-next");
  // The step named no role, and coder is the default.
  EXPECT_EQ(card.at("role"), "coder");
  EXPECT_EQ(card.at("origin"), "lead-plan");
  EXPECT_FALSE(card.contains("dependsOn"));
  EXPECT_EQ(card.at("id").as_string().size(), 36u);
  // An empty plan gives no board text, which differs from an empty board.
  EXPECT_EQ(remap_unseated_roles({}, std::nullopt), std::nullopt);

  // A goal given first stays the phase's goal.
  events::PlanItem first = step("A", "P");
  first.phase_goal = "first";
  events::PlanItem second = step("B", "P");
  second.phase_goal = "second";
  EXPECT_EQ(board_of({first, second})[0].at("desc"), "first");
}

TEST(PlanBoard, RolesGoToSeatedRolesWithAWarningForRealRemaps) {
  const std::set<RoleId> lead_and_coder = {RoleId::lead(), RoleId::coder()};
  struct Case {
    std::optional<std::string> planned;
    std::optional<std::set<RoleId>> seated;
    std::string seat;
    bool warns;
  };
  // "Coder " with its trailing space is still coder, so nothing is remapped. A card planned for
  // the lead goes to another seat: to coder without a warning, but to tester with one when no
  // coder is seated. With no seated set "designer" stays as planned, and a missing role becomes
  // coder silently.
  const std::vector<Case> cases = {
      {"designer", lead_and_coder, "coder", true},
      {"Coder ", lead_and_coder, "coder", false},
      {"lead", lead_and_coder, "coder", false},
      {"lead", std::set<RoleId>{RoleId::lead(), RoleId::tester()}, "tester", true},
      {"tester", std::set<RoleId>{RoleId::lead(), RoleId::reviewer()}, "reviewer", true},
      {"designer", std::nullopt, "designer", false},
      {std::nullopt, lead_and_coder, "coder", false},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count covers that case's warnings alone.
    test::LogCapture log;
    auto board = board_of({step("Do it", std::nullopt, c.planned)}, c.seated);
    EXPECT_EQ(board[0].at("cards").as_array()[0].at("role").as_string(), c.seat)
        << c.planned.value_or("-");
    EXPECT_EQ(test::LogCapture::count(log.text(), "unseated-role remap: the Lead planned a role"),
              c.warns ? 1u : 0u)
        << c.planned.value_or("-");
  }
}

TEST(PlanBoard, AfterRefsPointAtTheFirstCardOfATitleAndTheBackstopAddsProducers) {
  test::LogCapture log;
  // Titles are compared without regard to case, repeated spaces, quotes or a final full stop, so
  // the first two steps have the same title in different phases. "Draw it" refers to that title,
  // to itself and to a title that does not exist.
  auto board =
      board_of({step("Build the map", "One"), step("\u201cBuild the map.\u201d", "Two"),
                step("Draw it", "Two", std::nullopt,
                     std::vector<std::string>{"build  the MAP", "Draw it", "Nothing"}),
                step("Make the menu", "Three"), step("Run the menu tests", "Three", "tester")});
  const std::string first = id_of(board[0].at("cards").as_array()[0]);
  const auto& draw = board[1].at("cards").as_array()[1];
  // Only the first card of the shared title is linked; the self-reference is dropped.
  EXPECT_EQ(json::to_text(draw.at("dependsOn")), "[\"" + first + "\"]");
  // This tester step gave no references. It is linked to the earlier step of its own phase, so
  // that the tests wait for what they check.
  const auto& verify = board[2].at("cards").as_array()[1];
  EXPECT_EQ(json::to_text(verify.at("dependsOn")),
            "[\"" + id_of(board[2].at("cards").as_array()[0]) + "\"]");
  const std::string text = log.text();
  // One warning for three references: the self-reference is left out without one, and only
  // "Nothing" is reported.
  EXPECT_EQ(test::LogCapture::count(text, kAfterRefUnresolvedWarning), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("ref":"Nothing","subtype":"dep_ref_unresolved")"), 1u)
      << text;
}

TEST(PlanBoard, DegradedPlansAndExistingBoards) {
  struct Case {
    std::string name;
    std::vector<events::PlanItem> items;
    std::size_t seated;
    bool degraded;
  };
  // Each rule is tested on both sides of its limit. Without a heading, three steps pass and four
  // are degraded, and a single heading, even an empty one, is enough to pass. Two steps without
  // roles are degraded with three seats but not with two, while one lone step passes with four. A
  // tester that refers only to research is degraded; one that refers to a coder's step, or to
  // nothing, is not. "look." and " Tester" show that titles and roles are normalised first.
  const std::vector<Case> cases = {
      {"no items", {}, 5, false},
      {"one step without a role", {step("A")}, 4, false},
      {"three steps without a heading", {step("A"), step("B"), step("C")}, 0, false},
      {"four steps without a heading", {step("A"), step("B"), step("C"), step("D")}, 0, true},
      {"an empty heading counts", {step("A", ""), step("B"), step("C"), step("D")}, 0, false},
      {"no roles with three seats", {step("A", "P"), step("B", "P")}, 3, true},
      {"no roles with two seats", {step("A", "P"), step("B", "P")}, 2, false},
      {"testers only follow research",
       {step("Look", "P", "researcher"),
        step("Check", "P", " Tester", std::vector<std::string>{"look."})},
       1,
       true},
      {"a tester follows a coder",
       {step("Look", "P", "researcher"), step("Make", "P", "coder"),
        step("Check", "P", "tester", std::vector<std::string>{"Make"})},
       1,
       false},
      {"a tester with no reference",
       {step("Look", "P", "researcher"), step("Check", "P", "tester")},
       1,
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_output_degraded(c.items, c.seated), c.degraded) << c.name;

  // A title shared by two roles names no role.
  EXPECT_FALSE(testers_only_follow_research(
      {{"look", "researcher", {}}, {"look", "coder", {}}, {"check", "tester", {"look"}}}));

  // Missing text has a result of its own, while text that can't be parsed counts as a board
  // without work.
  EXPECT_EQ(board_carries_work(std::nullopt), BoardWork::NoBoardText);
  EXPECT_EQ(board_carries_work("junk"), BoardWork::CarriesNoWork);
  EXPECT_EQ(board_carries_work(R"([{"cards":[{"status":"up-next"},{"status":"blocked"}]}])"),
            BoardWork::CarriesNoWork);
  // One card in any of these three states is enough, whereas "up-next" and "blocked" together are
  // not.
  for (const char* status : {"done", "doing", "review"})
    EXPECT_EQ(board_carries_work(std::string(R"([{"cards":[{"status":")") + status + "\"}]}]"),
              BoardWork::CarriesWork);
  EXPECT_EQ(board_active_phase_opt(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qb::course
