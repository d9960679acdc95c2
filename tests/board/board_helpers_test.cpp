/*
 * Checks the small helpers around the board: text cutting, the strict and lenient views of the
 * phases JSON, the narration test, planned roles and the research gate. These work on literal
 * input and need no database. The last test uses the course fixture, because it resolves a
 * project's folder and permission level from stored rows.
 */
#include "board/board_helpers.h"

#include <gtest/gtest.h>

#include "board/board_phases.h"
#include "board/course_card_roles.h"
#include "board/course_fixture.h"
#include "board/ledger/narration.h"
#include "core/permission/permission_level.h"
#include "core/role_id/role_order.h"

namespace qb::course {
namespace {

TEST(BoardHelpers, CutsTextsByCharactersWithAMarker) {
  // Ten characters cut at 4 leave 6 to report. The marker comes on top of the limit, so the result
  // is longer than 4 characters.
  EXPECT_EQ(truncate_chars_marked("abcdefghij", 4), "abcd\n[... truncated 6 chars ...]");
  EXPECT_EQ(truncate_chars_marked("abcd", 4), "abcd");
  // The input is 7 bytes but 3 characters. Cutting at 2 keeps both two-byte letters whole and
  // reports 1 character, where a cut by bytes would split the text wrongly.
  EXPECT_EQ(truncate_chars_marked("\xC3\xA9\xC3\xA9\xE2\x82\xAC", 2),
            "\xC3\xA9\xC3\xA9\n[... truncated 1 chars ...]");
  EXPECT_EQ(truncate_chars_marked("", 0), "");
  // The comparison is exact: a capital letter or a leading space is enough to make the level not
  // autonomous.
  for (std::string_view level : {"Autonomous", " autonomous", "balanced"})
    EXPECT_FALSE(is_autonomous_level(level)) << level;
  EXPECT_TRUE(is_autonomous_level("autonomous"));
}

TEST(BoardHelpers, TheStrictViewNeedsIdsAndStatuses) {
  EXPECT_FALSE(parse_phases_with_status(R"([{"cards":[{"status":"done"}]}])"));
  EXPECT_TRUE(parse_course_cards(R"([{"cards":[{"status":"done"}]}])"));
  auto view = parse_phases_with_status(
      R"([{"cards":[{"id":"a","status":"done"},{"id":"a","status":"doing"},{"id":"b","status":"review"}]}])");
  ASSERT_TRUE(view);
  std::set<std::string> done;
  // Collects ids of cards that are done. The id a is included although its second card is still
  // doing, and a card in review does not count.
  done_card_ids((*view)[0].cards, done);
  EXPECT_EQ(done, std::set<std::string>{"a"});
}

TEST(BoardHelpers, TellsNarrationFromReportedWork) {
  // Several rows differ by a few words to fix the boundary: "Verify the save path" is narration,
  // but adding "was fixed" makes it a report. Bullets are skipped before the text is judged, and a
  // line with nothing but bullets is not narration.
  const std::pair<std::string_view, bool> cases[] = {
      {"- I'll wire the menu", true},
      {"- i WILL check", true},
      {"Reviewed the loop", false},
      {"Verify the save path", true},
      {"Verify the save path was fixed", false},
      {"\xE2\x80\xA2 Let me look", true},
      {"Built it, let me know", true},
      {"Built the save slots", false},
      {"Then built it and let me know", true},
      {"- * \xE2\x80\xA2 ", false},
      {"Testing harness added", false},
      {"Test\xC3\xA9 the thing", false},
  };
  for (const auto& [line, narration] : cases)
    EXPECT_EQ(ledger::is_narration_line(line), narration) << line;
}

TEST(BoardHelpers, PlanRolesAndTheResearchGate) {
  EXPECT_EQ(agents::normalize_planned_role(std::nullopt), "coder");
  EXPECT_EQ(agents::normalize_planned_role("  "), "coder");
  EXPECT_EQ(agents::normalize_planned_role(" Reviewer "), "reviewer");
  using agents::PlannedCard;
  auto card = [](std::string id, std::string role, std::vector<std::optional<std::string>> deps) {
    return PlannedCard{id, role, deps};
  };
  // The gate holds when the tester depends on the researcher card. It fails without that
  // dependency, when a coder card shares the researcher's id, when a null dependency stands beside
  // the valid one, and when a card depends on itself with no researcher in the plan.
  EXPECT_TRUE(
      agents::research_gated_plan({card("r", "researcher", {}), card("t", "tester", {"r"})}));
  EXPECT_FALSE(agents::research_gated_plan({card("r", "researcher", {}), card("t", "tester", {})}));
  EXPECT_FALSE(agents::research_gated_plan(
      {card("r", "researcher", {}), card("r", "coder", {}), card("t", "tester", {"r"})}));
  EXPECT_FALSE(agents::research_gated_plan(
      {card("r", "researcher", {}), card("t", "tester", {"r", std::nullopt})}));
  EXPECT_FALSE(agents::research_gated_plan({card("t", "tester", {"t"})}));

  // The suffix in coder:2 is dropped, giving the plain coder role, and an unfamiliar name becomes
  // a custom role.
  EXPECT_EQ(agents::role_set_from_order_json(R"(["lead","coder:2","designer"])"),
            (std::set<RoleId>{RoleId::lead(), RoleId::coder(), RoleId::custom("designer")}));
  // An empty array, a wrong element type, a wrong top-level type and invalid JSON all fall back to
  // coder alone, so callers get a usable set.
  for (std::string_view bad : {"[]", "[1]", "{}", "nope"})
    EXPECT_EQ(agents::role_set_from_order_json(bad), std::set<RoleId>{RoleId::coder()}) << bad;
}

TEST(BoardHelpers, TheRoleViewIsLenientWhereTheModelIsStrict) {
  auto phases = worktree::parse_course_card_roles(
      R"([{"name":"x"},{"cards":[{"id":"a"},{"status":null,"role":"tester"}]}])");
  // A phase without cards, a card without a status and a null status are all accepted. Leniency
  // ends at the JSON itself: a repeated key or text after the array makes the parse fail.
  ASSERT_TRUE(phases);
  EXPECT_TRUE((*phases)[0].cards.empty());
  EXPECT_EQ((*phases)[1].cards[0].status, "");
  EXPECT_EQ((*phases)[1].cards[1].role, "tester");
  EXPECT_FALSE(worktree::parse_course_card_roles(R"([{"cards":[{"role":"a","role":"b"}]}])"));
  EXPECT_FALSE(worktree::parse_course_card_roles("[] x"));
}

using ProjectRoot = test_support::CourseFixture;

TEST_F(ProjectRoot, ResolvesTheRegisteredFolderAndReadsThePermissionLevel) {
  EXPECT_EQ(run(resolve_project_root(registry_, "p1")).value(), root("p1"));
  EXPECT_EQ(run(resolve_project_root(registry_, "ghost")).error().message(),
            "project not found: ghost");
  // No project_state row exists yet, so this is the default level. The next read has to see the
  // inserted row.
  EXPECT_EQ(agents::read_permission_level(pool_, "p1"), agents::PermissionLevel::Careful);
  exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  EXPECT_EQ(agents::read_permission_level(pool_, "p1"), agents::PermissionLevel::Autonomous);
}

}  // namespace
}  // namespace qb::course
