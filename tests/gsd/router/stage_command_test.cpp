/*
 * Pins down how GSD commands are read: the verb and flags give a stage kind and a shape, chain and
 * reviewer flags are split off, and phase ids are compared and sorted into regular and special
 * ones. These functions work on plain values; only the planning file check needs a temporary
 * folder. The last test fixes the agent table with its runtime names and reviewer lanes.
 */
#include "gsd/router/stage_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gsd/runtime_table.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

TEST(GsdStageCommand, StageKindsFollowVerbAndResearchFlag) {
  struct Case {
    GsdCommand command;
    StageKind kind;
  };
  const Case cases[] = {
      {{"discuss-phase", "1", {}}, StageKind::Discuss},
      {{"new-project", "", {}}, StageKind::Discuss},
      {{"new-milestone", "", {}}, StageKind::Discuss},
      {{"plan-phase", "3", {"--research-phase", "3"}}, StageKind::Research},
      {{"plan-phase", "3", {"--gaps"}}, StageKind::Plan},
      {{"ui-phase", "3", {}}, StageKind::Ui},
      {{"execute-phase", "3", {}}, StageKind::Execute},
      {{"code-review", "3", {}}, StageKind::Review},
      {{"verify-work", "3", {}}, StageKind::Verify},
      {{"complete-milestone", "v1", {}}, StageKind::Verify},
      {{"debug", "3", {}}, StageKind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.verb);
    EXPECT_EQ(stage_kind(c.command), c.kind);
  }
  // An index out of range, such as 255, falls back to 0, while 6 is kept.
  EXPECT_EQ(stage_kind_index(255), 0);
  EXPECT_EQ(stage_kind_index(6), 6);
  EXPECT_FALSE(is_bare_plan({"plan-phase", "3", {"--gaps"}}));
  EXPECT_TRUE(is_bare_plan({"plan-phase", "3", {}}));
}

TEST(GsdStageCommand, ChainFlagsComeOffButTheResearchPhaseStays) {
  EXPECT_EQ(without_chain_flags({"execute-phase", "3", {"--auto", "--codex", "--gaps"}}).flags,
            (std::vector<std::string>{"--gaps"}));
  // --research-phase takes the next item as its value, so --auto stays here although it is dropped
  // as a chain flag above.
  EXPECT_EQ(without_chain_flags({"plan-phase", "3", {"--research-phase", "--auto"}}).flags,
            (std::vector<std::string>{"--research-phase", "--auto"}));
  EXPECT_TRUE(same_command({"code-review", "3", {"--claude", "--files=a"}},
                           {"code-review", "3", {"--skip-ui"}}));
  // Differing flags did not matter above, but the phase is compared as text: 3 and 03 differ here,
  // while phase_ids_equal treats them as one.
  EXPECT_FALSE(same_command({"plan-phase", "3", {}}, {"plan-phase", "03", {}}));
}

TEST(GsdStageCommand, ShapesAndReviewerLanes) {
  auto review = stage_shape({"code-review", "4", {"--agy", "--claude", "--foo", "--antigravity"}});
  ASSERT_TRUE(review);
  EXPECT_EQ(review->shape, StageShape::Kind::CodeReview);
  // Lanes keep the order of the flags and their repeats; --agy and --antigravity name the same
  // lane. A flag that names no lane stays in the command.
  EXPECT_EQ(review->lanes, (std::vector<std::string>{"antigravity", "claude", "antigravity"}));
  EXPECT_EQ(review->command.flags, (std::vector<std::string>{"--foo"}));

  auto research = stage_shape({"plan-phase", "2", {"--research-phase", "2", "--auto"}});
  ASSERT_TRUE(research);
  EXPECT_EQ(research->shape, StageShape::Kind::ResearchPlan);
  EXPECT_EQ(research->phase, "2");
  EXPECT_TRUE(research->lanes.empty());

  EXPECT_EQ(stage_shape({"ui-phase", "1", {}})->shape, StageShape::Kind::UiPhase);
  EXPECT_FALSE(stage_shape({"plan-phase", "1", {"--gaps"}}));

  EXPECT_EQ(reviewer_lane({"--x", "--lm-studio", "--claude"}), "lm_studio");
  EXPECT_EQ(reviewer_lane({"--x"}), std::nullopt);
  // The order of the wanted list decides, not the order in the command.
  EXPECT_EQ(first_listed_flag({"--b", "--a"}, {"v", "1", {"--a", "--b"}}), "--b");
}

TEST(GsdStageCommand, PhaseIdsAndRegularPhases) {
  EXPECT_TRUE(phase_ids_equal("03", "3"));
  // Leading zeros are dropped part by part, so 2.01 equals 2.1, but the number of parts must
  // agree: 2 is not 2.0.
  EXPECT_TRUE(phase_ids_equal(" 2.01 ", "2.1"));
  EXPECT_TRUE(phase_ids_equal("00", "0"));
  EXPECT_FALSE(phase_ids_equal("2", "2.0"));

  // The part before the dot decides, so 0.5 and 999.1 are as special as 0 and 999.
  for (std::string_view n : {"0", "999", "999.1", "0.5", "000"})
    EXPECT_FALSE(is_regular_phase(n)) << n;
  // Text that is no number counts as regular, and so does a number too long for 64 bits, which
  // must not overflow into a special one.
  for (std::string_view n : {"", "x", "12", "1000", "99999999999999999999999"})
    EXPECT_TRUE(is_regular_phase(n)) << n;

  EXPECT_EQ(strip_decoration("  **\"Phase 3\"**  "), "Phase 3");
  EXPECT_EQ(strip_decoration("'*'"), "");
}

TEST(GsdStageCommand, PlanningFileMustBeARegularFileNotALink) {
  qb::test::TempDir dir;
  std::filesystem::create_directories(dir / ".planning" / "folder.md");
  std::ofstream(dir / ".planning" / "STATE.md") << "x";
  // The link points at an existing regular file, so a check that followed links would accept it.
  std::filesystem::create_symlink(dir / ".planning" / "STATE.md", dir / ".planning" / "LINK.md");
  EXPECT_TRUE(planning_file_exists(dir.path(), "STATE.md"));
  EXPECT_FALSE(planning_file_exists(dir.path(), "LINK.md"));
  EXPECT_FALSE(planning_file_exists(dir.path(), "folder.md"));
  EXPECT_FALSE(planning_file_exists(dir.path(), "missing.md"));
}

TEST(GsdRuntimeTable, FiveRowsInTheKitsOrder) {
  std::vector<std::string_view> ids;
  for (const RuntimeRow& row : gsd_runtime_table()) ids.push_back(row.agent_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude", "codex", "cursor", "copilot", "gemini"}));
  ASSERT_NE(gsd_runtime_for("gemini"), nullptr);
  EXPECT_EQ(gsd_runtime_for("gemini")->runtime, "");
  EXPECT_EQ(gsd_runtime_for("copilot")->review_lane, std::nullopt);
  EXPECT_EQ(gsd_runtime_for("cursor")->review_lane, "cursor");
  EXPECT_EQ(gsd_runtime_for("copilot")->env_overrides.size(), 2u);
  // An unknown agent gives nullptr, so callers must test the pointer before reading the row.
  EXPECT_EQ(gsd_runtime_for("muse"), nullptr);
}

}  // namespace
}  // namespace qb::gsd
