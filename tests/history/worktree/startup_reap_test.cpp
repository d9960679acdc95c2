/*
 * Runs the startup cleanup over a worktree root holding a mix of lanes, stray folders, loose files
 * and a row without a folder, then compares disk, table and log. Passing no manager imitates a
 * fresh process that knows none of the worktrees, while passing the fixture's manager imitates one
 * that made them itself. A lane with uncommitted work survives the first case, and a clean lane
 * survives only the second.
 */
#include "history/worktree/startup_reap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/worktree/lane_leases.h"
#include "history/worktree/worktree_test_fixture.h"
#include "support/log_capture.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;

class StartupReapTest : public WorktreeFixture {
 protected:
  WorktreeLaneView reap_lease(const std::string& card) {
    LaneRequest request{.project_id = "p1", .project_path = repo_.root(), .seat_key = "coder",
                        .card_id = card, .base_ref = "", .main_branch = "main"};
    return run(lane_reacquire(pool_, lanes_, mgr_, request));
  }
};

TEST_F(StartupReapTest, KeepsLanesWithWorkRemovesTheRestAndNeverTouchesLooseFiles) {
  write_file(repo_ / "node_modules" / "dep.js", "1\n");
  const auto busy = reap_lease("busy");
  const auto idle = reap_lease("idle");
  const auto owned = reap_lease("owned");
  ASSERT_TRUE(busy.isolated && idle.isolated && owned.isolated);
  // One untracked file is enough to count as work and save the lane.
  write_file(fs::path(busy.path) / "draft.txt", "unsaved\n");
  // The lane holds nothing but a file under .quillbark, which does not count as work, so it is
  // removed like the idle one.
  write_file(fs::path(owned.path) / ".quillbark" / "state.json", "{}\n");
  // Left by a run that never inserted its row, and loose files that are no worktrees.
  write_file(root() / "p1" / "stray" / "junk.txt", "x\n");
  write_file(root() / "loose.txt", "root file\n");
  write_file(root() / "p1" / "loose.txt", "bucket file\n");
  write_file(root() / "gone-project" / "w" / "f.txt", "x\n");
  // A row whose folder is gone.
  insert_row("r-gone", "peek", (root() / "p1" / "vanished").string());

  test::LogCapture log;
  // A restart: the manager and the registry start empty.
  run(run_startup_worktree_reap(pool_, nullptr));
  const std::string text = log.text();

  EXPECT_TRUE(fs::exists(fs::path(busy.path) / "draft.txt"));
  EXPECT_EQ(test::pool_text(pool_, "SELECT path FROM worktree"), busy.path);
  EXPECT_EQ(rows(), "1");
  // The log names the first status entry of the kept lane, which tells the user why it is still
  // there.
  EXPECT_NE(text.find("changes=1 entries, first: ?? draft.txt"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(idle.path));
  EXPECT_FALSE(fs::exists(owned.path));
  EXPECT_FALSE(fs::exists(root() / "p1" / "stray"));
  EXPECT_FALSE(fs::exists(root() / "gone-project"));
  EXPECT_TRUE(fs::exists(root() / "loose.txt"));
  EXPECT_TRUE(fs::exists(root() / "p1" / "loose.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "node_modules" / "dep.js"));
  EXPECT_EQ(test::LogCapture::count(text, "cleanup_stale: stale worktree FS-removed"), 1u) << text;
  // The two directories without a row are p1/stray and gone-project/w.
  EXPECT_EQ(test::LogCapture::count(text, "collected an orphaned worktree directory"), 2u) << text;
  EXPECT_EQ(test::LogCapture::count(text, "startup orphaned-worktree sweep collected"), 1u);
  // The lane branches stay for a later landing.
  EXPECT_EQ(test::run_git_in(repo_.root(), {"rev-parse", "--verify", "--quiet", idle.branch}).status,
            0);
}

TEST_F(StartupReapTest, WorktreesOfThisRunAreLeftAloneAndAMissingRootIsQuiet) {
  test::LogCapture log;
  // Nothing has created the worktree root yet, and a sweep that finds no root must not log about
  // it.
  run(run_startup_worktree_reap(pool_, mgr_));
  EXPECT_EQ(log.count("sweep_orphaned_worktree_dirs"), 0u);
  const auto lane = reap_lease("mine");
  // This lane is as clean as the idle one above; it stays because the manager passed in already
  // knows it.
  run(run_startup_worktree_reap(pool_, mgr_));
  EXPECT_TRUE(fs::exists(lane.path));
  EXPECT_EQ(rows(), "1");
}

}  // namespace
}  // namespace qb::worktree
