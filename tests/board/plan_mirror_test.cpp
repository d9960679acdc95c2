/*
 * Covers the plan file's way from disk to a comparison with the board. read_plan_mirror returns
 * the text or nothing, parse_plan_mirror turns text into phases and tasks, and plan_mirror_delta
 * matches them with the board's JSON. plan_mirror_status_of then reduces a delta, or its absence,
 * to one word. Throughout, "could not be read" is kept apart from "is empty", since an empty board
 * would make the whole plan look missing.
 */
#include "board/plan_mirror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

class PlanMirrorTest : public test_support::CourseFixture {
 protected:
  void write_mirror(const std::string& text) {
    std::filesystem::create_directories(root("p1") / ".quillbark");
    // Binary mode writes the bytes unchanged on every platform, which the exact sizes at the read
    // cap rely on.
    std::ofstream(root("p1") / ".quillbark" / "plan.md", std::ios::binary) << text;
  }
  std::optional<std::string> read() { return run(read_plan_mirror(registry_, "p1")); }
};

TEST_F(PlanMirrorTest, TheFileIsReadUpToItsCapAndNeverThroughALink) {
  const std::string head = "## Phase\n- Task\n";
  // The filler brings the file to exactly the cap, which must still be read in full.
  write_mirror(head + std::string(kPlanMirrorReadCap - head.size(), 'x'));
  auto at_cap = read();
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kPlanMirrorReadCap);

  test::LogCapture logs;
  // One byte more and the result is nothing, not a shortened text: a cut plan would seem to lack
  // its last tasks. The log gives the size, 4194305, and the cap, 4194304.
  write_mirror(head + std::string(kPlanMirrorReadCap - head.size() + 1, 'x'));
  EXPECT_FALSE(read());
  const std::string text = logs.text();
  EXPECT_NE(text.find("plan-mirror: file exceeds the read cap; treating as unreadable"),
            std::string::npos);
  EXPECT_NE(text.find("4194305"), std::string::npos);
  EXPECT_NE(text.find("4194304"), std::string::npos);

  // A link in the file's place, or in the folder's, counts as unreadable.
  const auto outside = dir_ / "outside.md";
  // The link's target holds a well-formed plan, so the link itself is the reason the read fails.
  std::ofstream(outside) << head;
  std::filesystem::remove(root("p1") / ".quillbark" / "plan.md");
  std::filesystem::create_symlink(outside, root("p1") / ".quillbark" / "plan.md");
  EXPECT_FALSE(read());
  // remove_all deletes the link and not its target, so outside.md is still there to be copied.
  std::filesystem::remove_all(root("p1") / ".quillbark");
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::copy_file(outside, dir_ / "elsewhere" / "plan.md");
  // Here plan.md is a regular file and the folder above it is the link, so checking the last path
  // part alone would miss it.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", root("p1") / ".quillbark");
  EXPECT_FALSE(read());

  std::filesystem::remove(root("p1") / ".quillbark");
  EXPECT_FALSE(read());  // missing
  EXPECT_FALSE(run(read_plan_mirror(registry_, "ghost")));
}

TEST(PlanMirrorParse, HeadingsBulletsAndGoalsReadBackAsTheMaterialiserWritesThem) {
  // Bullets before the first phase are dropped, and neither "###" nor a "##" without a title opens
  // a phase. Just the first plain line becomes the goal. The depends-on and goal bullets are
  // details, whether indented or not and in either case, so they make no tasks. The closing
  // placeholder line is not a goal.
  const std::string text =
      "# Plan\n"
      "- ignored before the first heading\n"
      "### Not a phase\n"
      "##    \n"
      "  ## Indented heading\n"
      "Build the first room.\n"
      "A second goal line is not a goal.\n"
      "- Draw the map [done] (role: designer)\n"
      "  - depends on: x\n"
      "  - goal: y\n"
      "* Starred task (role: Coder) [Review]\n"
      "2) Numbered task\n"
      "3. Dotted task [awaiting]\n"
      "- GOAL: not a task\n"
      "- depends on : not a task\n"
      "- Unknown status [later]\n"
      "## Second\n"
      "(No tasks in this phase.)\n";
  const MirrorPlan plan = parse_plan_mirror(text);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].title, "Indented heading");
  EXPECT_EQ(plan[0].goal, "Build the first room.");
  // Tasks list title, role, status. The role keeps its spelling, "Coder", while the status is put
  // in lower case; the two tags may come in either order.
  const std::vector<MirrorTask> tasks = {
      {"Draw the map", "designer", "done"},
      {"Starred task", "Coder", "review"},
      {"Numbered task", std::nullopt, std::nullopt},
      {"Dotted task", std::nullopt, "awaiting"},
      {"Unknown status [later]", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(plan[0].tasks, tasks);
  EXPECT_EQ(plan[1], (MirrorPhase{"Second", std::nullopt, {}}));
}

TEST(PlanMirrorDelta, NamesMatchWithoutCaseSpacesOrAnnotations) {
  // The repeated "Add sounds" must be reported once, and the second menu phase is skipped with its
  // card.
  const std::string mirror =
      "## Menu\n- Build the MENU [done]\n- Add sounds\n- Add sounds\n"
      "##  menu \n- Ignored, a second copy of the phase\n"
      "## Levels\n- Level one\n- build the menu\n";
  // Spaces, capitals and the "[done]" left in a title must not hide a match.
  const std::string board =
      R"([{"name":" MENU ","cards":[{"status":"done","title":"build the menu [done]"}]},)"
      R"({"name":"Credits","cards":[{"status":"up-next","id":"Roll credits"}]}])";
  auto delta = plan_mirror_delta(mirror, board);
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->missing_cards.size(), 1u);
  // The phase is named by its normalised form, not by the file's "Menu" or the board's " MENU ".
  EXPECT_EQ(delta->missing_cards[0].first, "menu");
  EXPECT_EQ(delta->missing_cards[0].second.title, "Add sounds");
  ASSERT_EQ(delta->missing_phases.size(), 1u);
  EXPECT_EQ(delta->missing_phases[0].title, "Levels");
  // Titles are looked up across the whole board, not per phase, so Levels keeps just "Level one".
  ASSERT_EQ(delta->missing_phases[0].tasks.size(), 1u);  // the menu card is on the board
  // One card missing from a known phase plus one inside a missing phase.
  EXPECT_EQ(delta->missing_task_count(), 2u);
  EXPECT_EQ(delta->board_only_phases, std::vector<std::string>{"Credits"});

  // Against an empty board both distinct phases are missing. Blank text or a JSON object gives no
  // delta at all.
  auto all = plan_mirror_delta(mirror, "[]");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->missing_phases.size(), 2u);
  EXPECT_FALSE(plan_mirror_delta(mirror, "  "));
  EXPECT_FALSE(plan_mirror_delta(mirror, R"({"a":1})"));
  EXPECT_EQ(plan_mirror_status_of(std::nullopt).status, "unavailable");
  EXPECT_EQ(plan_mirror_status_of(delta).status, "diverged");
  EXPECT_EQ(plan_mirror_status_of(plan_mirror_delta("## Menu\n", R"([{"name":"menu","cards":[]}])"))
                .status,
            "converged");
}

TEST(PlanMirrorDelta, BoardTextTestsTellEmptyFromUnreadable) {
  struct Case {
    std::string text;
    bool empty, readable;
  };
  // The two answers are independent: blank text is empty yet unreadable, "[]" is both, and broken
  // text is neither, so damage is not taken for a board without work.
  for (const auto& c : std::vector<Case>{{"   ", true, false},
                                         {"[]", true, true},
                                         {" [ ] ", true, true},
                                         {"[{}]", false, true},
                                         {"not json", false, false},
                                         {R"({"a":1})", false, false}}) {
    EXPECT_EQ(course_blob_is_empty(c.text), c.empty) << c.text;
    EXPECT_EQ(board_text_is_readable(c.text), c.readable) << c.text;
  }
}

}  // namespace
}  // namespace qb::course
