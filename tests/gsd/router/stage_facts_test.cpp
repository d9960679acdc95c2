/*
 * Checks phase_stage_facts, which joins the router's answers about hooks, gate and phase folder
 * with the files that lie in that folder. A fake router answers from fields the tests set, and a
 * temporary project holds the files, so a call to facts() sees both as they are at that moment.
 * The review scope comes from the SUMMARY files and is gathered only when asked for.
 */
#include "gsd/router/stage_facts.h"

#include <gtest/gtest.h>

#include "../kit/kit_env.h"
#include "fake_router.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using test::FakeRouter;
using test::write_file;

class StageFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(phase_dir());
    router_.info.phase_dir = ".planning/phases/03-core";
    router_.info.padded_phase = "03";
  }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path phase_dir() const { return project() / ".planning/phases/03-core"; }
  RouterResult<PhaseStageFacts> facts(bool scope = true) {
    return phase_stage_facts(router_, project(), "3", "claude", scope);
  }

  qb::test::TempDir dir_;
  FakeRouter router_;
};

TEST_F(StageFactsTest, HooksAndFilesOfThePhaseFolder) {
  // The ui hook counts only with the right config key: workflow.other leaves ui_hook false, and
  // workflow.ui_phase further down sets it.
  router_.hooks["plan:pre"] = {{"research", ""}, {"ui", "workflow.other"}};
  router_.hooks["execute:post"] = {{"code-review", ""}};
  write_file(phase_dir() / "3-REVIEW.md", "");
  write_file(phase_dir() / "REVIEW.md", "");
  write_file(phase_dir() / "03-UI-SPEC.md", "");
  auto f = facts(false);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->research_hook);
  EXPECT_FALSE(f->ui_hook);
  EXPECT_TRUE(f->code_review_hook);
  EXPECT_FALSE(f->research_present);
  EXPECT_TRUE(f->ui_spec_present);
  // With the padded phase 03 only 03-REVIEW.md is the phase's review.
  EXPECT_FALSE(f->review_present);
  // Without a ui hook the gate's answer has no use, so the router must not be asked for it.
  EXPECT_EQ(std::ranges::count(router_.asked, std::string("ui_plan_gate")), 0);

  write_file(phase_dir() / "03-REVIEW.md", "");
  router_.hooks["plan:pre"] = {{"ui", "workflow.ui_phase"}};
  router_.gate = {true, false};
  f = facts(false);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->review_present);
  EXPECT_TRUE(f->review_file_time.has_value());
  EXPECT_TRUE(f->ui_hook);
  EXPECT_TRUE(f->ui_gate_blocks);

  EXPECT_EQ(phase_stage_facts(router_, project(), ".3", "claude", false).error(),
            "refused a phase id with an unexpected character");
}

TEST_F(StageFactsTest, ReviewScopeKeepsFilesThatExistInsideTheProject) {
  for (std::string_view f : {"src/main.ts", "src/util.ts", "Makefile", "docs/guide.md"})
    write_file(project() / f, "x");
  fs::create_directories(project() / "assets/sprites");
  write_file(dir_.path() / "outside.ts", "x");
  fs::create_symlink(dir_.path() / "outside.ts", project() / "src/link.ts");
  // Quotes, notes after a path and a leading ./ come off. The folder, the absolute and drive
  // paths, the path through .., the link leading outside and the missing file are dropped. The
  // decisions list and the body list are not part of key-files and add nothing.
  write_file(phase_dir() / "03-01-SUMMARY.md",
             "---\nphase: 3\nkey-files:\n  created:\n    - \"src/main.ts\" (entry point)\n"
             "    - ./src/util.ts\n    - Makefile\n    - assets/sprites\n  modified:\n"
             "    - docs/guide.md \xE2\x80\x94 the new section\n    - /etc/passwd\n"
             "    - C:/game/x.ts\n    - ../outside.ts\n    - src/link.ts\n    - src/gone.ts\n"
             "decisions:\n  - not/a/file.ts\n---\n\n- body/item.ts\n");
  // Names src/util.ts again, with CRLF line ends and backslashes; the sorted result holds it once.
  write_file(phase_dir() / "03-02-SUMMARY.md",
             "---\r\nkey-files:\r\n  modified:\r\n    - .\\src\\util.ts\r\n---\r\n");
  auto f = facts();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->review_scope,
            (std::vector<std::string>{"Makefile", "docs/guide.md", "src/main.ts", "src/util.ts"}));
}

TEST_F(StageFactsTest, SummaryLimitsAndFoldersOutsidePlanning) {
  write_file(phase_dir() / "03-01-SUMMARY.md", std::string(kMaxSummaryBytes, 'x'));
  EXPECT_TRUE(facts());
  // The limit of 1024 * 1024 = 1048576 bytes is inclusive. One byte more fails the whole call, and
  // the file is not cut short.
  write_file(phase_dir() / "03-01-SUMMARY.md", std::string(kMaxSummaryBytes + 1, 'x'));
  EXPECT_EQ(facts().error(), "a SUMMARY file of the phase is larger than 1048576 bytes");
  fs::remove(phase_dir() / "03-01-SUMMARY.md");
  // Numbers 0 to 200 make 201 files, one over the limit. The oversized file was removed first, so
  // its error cannot come up instead.
  for (int i = 0; i < 201; ++i) write_file(phase_dir() / (std::to_string(i) + "-SUMMARY.md"), "");
  EXPECT_EQ(facts().error(), "the phase has more than 200 SUMMARY files");
  // The facts without the scope read no SUMMARY file.
  EXPECT_TRUE(facts(false));

  fs::create_directories(dir_.path() / "elsewhere");
  router_.info.phase_dir = (dir_.path() / "elsewhere").string();
  EXPECT_EQ(facts().error(), "GSD named a phase folder outside the project's .planning folder");
  // A phase folder that does not exist is no error and gives an empty scope, whereas one outside
  // .planning is refused even though it exists.
  router_.info.phase_dir = ".planning/phases/09-missing";
  auto missing = facts();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->review_scope.empty());
}

}  // namespace
}  // namespace qb::gsd
