/*
 * Feeds small Markdown plans to parse_plan_items and checks the tasks it returns. Phase headings
 * set the phase, goal and key for the bullets below them, while a plan without such headings is
 * read as a flat list. When no task is found, the whole text becomes a single item, and blank text
 * gives none. The limits on lines and items are checked last.
 */
#include "agents/plan/plan_items.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::agents {
namespace {

using events::PlanItem;

std::vector<std::string> texts(const std::vector<PlanItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

TEST(PlanItems, PhasedPlanCarriesPhaseGoalAndKeys) {
  const char* plan =
      "Intro bullets are ignored:\n"
      "- stray\n"
      "## Phase 1: Setup (key: setup)\n"
      "Goal: a running shell\n"
      "- Make the window\n"
      "- Load assets (key: assets) (role: coder)\n"
      "**Phase 2 - Polish**\n"
      "- Add sound (after: Make the window)\n";
  // The stray bullet comes before the first phase and is dropped. "Load assets" replaces the
  // phase's key with its own, and the second phase starts afresh, so neither goal nor key is
  // inherited from Setup.
  auto items = parse_plan_items(plan);
  ASSERT_EQ(texts(items),
            (std::vector<std::string>{"Make the window", "Load assets", "Add sound"}));
  EXPECT_EQ(items[0].phase, "Setup");
  EXPECT_EQ(items[0].phase_goal, "a running shell");
  EXPECT_EQ(items[0].phase_key, "setup");
  EXPECT_EQ(items[1].phase_key, "assets");
  EXPECT_EQ(items[1].role, "coder");
  EXPECT_EQ(items[2].phase, "Polish");
  EXPECT_FALSE(items[2].phase_goal);
  EXPECT_FALSE(items[2].phase_key);
  EXPECT_EQ(items[2].depends_on, (std::vector<std::string>{"Make the window"}));
  for (const auto& item : items) EXPECT_EQ(item.status, events::PlanItemStatus::Pending);
}

TEST(PlanItems, DeeperBulletsAndDetailLinesDescribeTheTaskAbove) {
  const char* plan =
      "- Build the map\n"
      "  - with hills\n"
      "  - and rivers\n"
      "detail: dropped, the task has one\n"
      "- Paint it\n"
      "Detail : in bright colours\n"
      "- Ship\n";
  auto items = parse_plan_items(plan);
  ASSERT_EQ(texts(items), (std::vector<std::string>{"Build the map", "Paint it", "Ship"}));
  // Deeper bullets are joined by line feeds and keep their dashes. They have already filled the
  // detail, so the "detail:" line after them is ignored.
  EXPECT_EQ(items[0].detail, "- with hills\n- and rivers");
  EXPECT_FALSE(items[0].phase);
  EXPECT_EQ(items[1].detail, "in bright colours");
  EXPECT_FALSE(items[2].detail);
}

TEST(PlanItems, MarkerLinesCloseThePhaseOrEndTheFlatList) {
  // In a phased plan the marker closes phase A, so "- ignored" belongs to nothing until the next
  // heading opens phase B. In a flat list there is no later heading, and the marker ends the
  // reading.
  auto phased = parse_plan_items(
      "# Phase 1: A\n- one\nquillbark_task: x done\n- ignored\n## Phase 2: B\n- two\n");
  EXPECT_EQ(texts(phased), (std::vector<std::string>{"one", "two"}));
  auto flat = parse_plan_items("- one\n**quillbark_note:** hi\n- two\n");
  EXPECT_EQ(texts(flat), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(is_marker_line("  `quillbark_task:` c1 done"));
  EXPECT_FALSE(is_marker_line("quillbark_: x"));
  EXPECT_FALSE(is_marker_line("quillbark_task x:"));
}

TEST(PlanItems, HeadingsNeedPhaseSpaceDigitsAndASeparator) {
  for (const char* heading :
       {"## Phase: A", "## Phases 1: A", "## Phase one: A", "##### Phase 1: A", "## Phase 1 A"}) {
    auto items = parse_plan_items(std::string(heading) + "\n- task\n");
    ASSERT_EQ(items.size(), 1u) << heading;
    // The bullet is still read as a task of a flat list; what the rejected heading costs it is the
    // phase.
    EXPECT_FALSE(items[0].phase) << heading << " is not a heading";
  }
}

TEST(PlanItems, ProseIsOneItemAndBlankIsNone) {
  auto prose = parse_plan_items("  Just build the game.\nThen test it.  \n");
  ASSERT_EQ(prose.size(), 1u);
  EXPECT_EQ(prose[0].text, "Just build the game.\nThen test it.");
  EXPECT_TRUE(parse_plan_items(" \n\t\n").empty());
}

TEST(PlanItems, LongPlansStopAtTheLimits) {
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "- task " + std::to_string(i) + "\n";
  EXPECT_EQ(parse_plan_items(many).size(), kPlanMaxItems);

  // The blank lines use up the line limit, so the bullet lies beyond what the list reading sees.
  // It keeps its dash because the fallback takes the text as it is.
  std::string late(kPlanMaxLines, '\n');
  late += "- too late\n";
  auto items = parse_plan_items(late);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "- too late") << "only the prose fallback sees it";
}

}  // namespace
}  // namespace qb::agents
