/*
 * Checks the pieces that name, create and delete worktrees. Adding one goes through the quota, git
 * and the table, and leaves a folder under the root's project bucket. Teardown goes the other way
 * and must free the row even when it refuses to delete the folder. Deletion is bounded by a
 * containment check on canonical paths, so several tests place links, sibling folders and the root
 * itself in its way and then look whether outside files survived.
 */
#include "history/worktree/worktree_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "history/worktree/lane_names.h"
#include "history/worktree/worktree_test_fixture.h"
#include "support/log_capture.h"
#include "util/env/env.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;

// Uses lstat, which does not follow the link, so a dangling link still counts. A path that does
// not exist gives false.
bool wt_is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(LaneNames, SlugsHashesAndBranchNames) {
  EXPECT_EQ(lane_hash("abc"), "0541574b");
  // The hash input keeps the case that the slug loses, so cards "C-12" and "c-12" share a slug but
  // not a hash input.
  EXPECT_EQ(lane_hash("coder::C-12"), "84a300d5");
  struct Case {
    const char* seat;
    const char* card;
    const char* branch;
  };
  const Case cases[] = {
      {"coder", "C-12", "quillbark/lane/coder-c-12-84a300d5"},
  };
  for (const auto& c : cases) EXPECT_EQ(lane_branch_name(c.seat, c.card), c.branch) << c.card;
  struct Slug {
    const char* in;
    const char* out;
  };
  // Slugs are lower case, at most 24 characters, with each run of other characters turned into one
  // dash and outer dashes dropped. The two bytes of the accented letter and the space after them
  // become a single dash. In the last case the cut at 24 leaves 23 letters and a dash, and that
  // dash goes too. Input with nothing usable becomes "x", so a slug is never empty.
  const Slug slugs[] = {
      {"?!.--", "x"},
      {"", "x"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      {"--Hello  World--", "hello-world"},
      {"caf\xc3\xa9 au lait", "caf-au-lait"},
      {"abcdefghijklmnopqrstuvw-yz", "abcdefghijklmnopqrstuvw"},
  };
  for (const auto& s : slugs) EXPECT_EQ(lane_slug(s.in), s.out) << s.in;
  EXPECT_EQ(lane_key("p-1", "C-12"), "p-1::C-12");
}

TEST(WorktreeKinds, ParseIsExact) {
  EXPECT_EQ(*parse_worktree_kind("peek"), WorktreeKind::Peek);
  EXPECT_EQ(*parse_worktree_kind("parallel"), WorktreeKind::Parallel);
  EXPECT_EQ(*parse_worktree_kind("user"), WorktreeKind::User);
  // Matching is case-sensitive, and the error repeats the rejected text.
  auto bad = parse_worktree_kind("Peek");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid WorktreeKind: Peek");
}

TEST(WorktreeRootGuard, ContainmentByCanonicalComponents) {
  test::TempDir dir;
  const fs::path root = dir / "worktrees";
  fs::create_directories(root / "p1" / "w1");
  // This sibling shares the root's name as a string prefix; comparing whole path components is
  // what keeps it outside.
  fs::create_directories(dir / "worktrees2" / "p1");
  EXPECT_TRUE(check_inside_worktree_root(root / "p1" / "w1", root));
  // A path need not exist to be judged, so a folder that has already vanished does not turn
  // teardown into a refusal.
  EXPECT_TRUE(check_inside_worktree_root(root / "p1" / "missing", root));
  auto itself = check_inside_worktree_root(root, root);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().message(),
            "refusing recursive delete of the worktree ROOT itself: " + root.string());
  // Resolves to the root itself, which must be refused however it is spelled.
  EXPECT_FALSE(check_inside_worktree_root(root / "p1" / "..", root));
  for (const fs::path& outside :
       {dir / "worktrees2" / "p1", root / ".." / "x", fs::path("/tmp"), dir / "WORKTREES" / "p1"}) {
    auto refused = check_inside_worktree_root(outside, root);
    ASSERT_FALSE(refused) << outside;
    EXPECT_TRUE(refused.error().message().starts_with(
        "refusing recursive delete OUTSIDE the worktree root (checkout-wipe guard): candidate="))
        << refused.error().message();
  }
  // A link inside the root that points outside is judged by where it sits.
  fs::create_directory_symlink(dir / "worktrees2", root / "p1" / "link");
  EXPECT_TRUE(check_inside_worktree_root(root / "p1" / "link", root));
  // Only the last component is left unresolved. The link itself sits in the root and may be
  // removed, but a path through it resolves to worktrees2/p1, which is outside.
  EXPECT_FALSE(check_inside_worktree_root(root / "p1" / "link" / "p1", root));
}

using WorktreeMgrTest = WorktreeFixture;

TEST_F(WorktreeMgrTest, QuotaCountsEveryKindAndHoldsUnderConcurrentAdds) {
  // No preference row exists yet, so this is the default.
  EXPECT_EQ(*run(read_worktree_quota(pool_)), 5);
  insert_row("r1", "peek", "/x/1");
  insert_row("r2", "parallel", "/x/2");
  insert_row("r3", "user", "/x/3");
  insert_row("r4", "user", "/x/4");
  insert_row("r5", "peek", "/x/5");
  AddWorktreeRequest request{.project_id = "p1", .project_path = repo_.root(),
                             .kind = WorktreeKind::User, .branch_or_sha = "HEAD"};
  auto refused = run(add_worktree(pool_, mgr_, request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Worktree quota exhausted for project p1 (max_worktrees_per_project = 5, current = 5)");

  // Frees exactly one slot, leaving four rows for the two adds below to compete over.
  test::pool_exec(pool_, "DELETE FROM worktree WHERE id = 'r5'");
  // Both start as failures, so an add that never stored its result cannot pass for a success.
  Result<WorktreeView> first = fail(ErrorKind::Internal, "not run");
  Result<WorktreeView> second = fail(ErrorKind::Internal, "not run");
  std::thread a([&] { first = run(add_worktree(pool_, mgr_, request)); });
  std::thread b([&] { second = run(add_worktree(pool_, mgr_, request)); });
  a.join();
  b.join();
  // Exactly one may succeed. If the count and the insert were not guarded together, both adds
  // could see four rows and end with six.
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ(rows(), "5");
  const auto& made = first ? *first : *second;
  EXPECT_EQ(made.kind, WorktreeKind::User);
  EXPECT_EQ(fs::path(made.path).parent_path(), root() / "p1");
  EXPECT_TRUE(fs::exists(fs::path(made.path) / "a.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A stored quota of 0 refuses every add.
  test::pool_exec(pool_, "INSERT INTO user_preferences (user_id, max_worktrees_per_project) VALUES ('u', 0)");
  // Zero is a real setting and must not be taken for a missing one, which would give 5.
  EXPECT_EQ(*run(read_worktree_quota(pool_)), 0);
}

TEST_F(WorktreeMgrTest, TeardownUnlinksLinksIntoTheCheckoutAndKeepsTheirTargets) {
  write_file(repo_ / "node_modules" / "pkg" / "index.js", "module.exports = 1;\n");
  AddWorktreeRequest request{.project_id = "p1", .project_path = repo_.root(),
                             .kind = WorktreeKind::User, .branch_or_sha = "HEAD"};
  auto view = run(add_worktree(pool_, mgr_, request));
  ASSERT_TRUE(view) << view.error().message();
  const fs::path wt(view->path);
  // The dependency link sits beside the worktree, so its status stays clean.
  EXPECT_TRUE(wt_is_link(wt.parent_path() / "node_modules"));
  // Looking through the link proves that it resolves, not just that it exists.
  EXPECT_TRUE(fs::exists(wt.parent_path() / "node_modules" / "pkg" / "index.js"));
  EXPECT_EQ(test::run_git_in(wt, {"status", "--porcelain"}).out, "");
  EXPECT_EQ(run(list_project_worktrees(pool_, "p1"))->size(), 1u);
  // A link an agent made inside the worktree into the main checkout.
  fs::create_directory_symlink(repo_.root(), wt / "main-link");
  // Puts a second link one level down, so unlinking at the top of the worktree alone would not be
  // enough.
  fs::create_directories(wt / "deep");
  fs::create_symlink(repo_ / "a.txt", wt / "deep" / "file-link");

  ASSERT_TRUE(run(teardown_worktree(pool_, mgr_, view->id, repo_.root())));
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wt)));
  // A delete that followed main-link would have taken this file with it.
  EXPECT_EQ(repo_.read("a.txt"), "one\n");
  EXPECT_TRUE(fs::exists(repo_ / "node_modules" / "pkg" / "index.js"));
  EXPECT_EQ(rows(), "0");
  EXPECT_FALSE(mgr_->get(view->id));
  // A second teardown of the same id only deletes the row again.
  EXPECT_TRUE(run(teardown_worktree(pool_, mgr_, view->id, repo_.root())));
}

TEST_F(WorktreeMgrTest, TeardownOfTheRootOrOutsideItDeletesNothingButFreesTheRow) {
  test::TempDir outside;
  write_file(outside / "keep.txt", "mine\n");
  fs::create_directories(root());
  struct Case {
    const char* id;
    fs::path path;
    std::string error_start;
  };
  const Case cases[] = {
      {"w-root", root(), "refusing recursive delete of the worktree ROOT itself"},
      {"w-out", outside.path(), "refusing recursive delete OUTSIDE the worktree root"},
  };
  for (const auto& c : cases) {
    // The row and the manager entry are both planted by hand with a path that adding a worktree
    // would not produce, so teardown reaches the delete guard with it.
    insert_row(c.id, "user", c.path.string());
    mgr_->insert({c.id, "p1", WorktreeKind::User, "HEAD", c.path.string(), std::nullopt});
    auto torn = run(teardown_worktree(pool_, mgr_, c.id, repo_.root()));
    ASSERT_FALSE(torn) << c.id;
    EXPECT_TRUE(torn.error().message().starts_with(c.error_start)) << torn.error().message();
    // The row goes although teardown reports an error; otherwise a worktree that cannot be deleted
    // would hold a quota slot forever.
    EXPECT_EQ(test::pool_text(pool_, std::string("SELECT COUNT(*) FROM worktree WHERE id = '") +
                                         c.id + "'"),
              "0");
  }
  EXPECT_EQ(std::ifstream(outside / "keep.txt").rdbuf() != nullptr, true);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(root()));
  // The delete helper applies the guard itself, so calling it without teardown is refused as well.
  auto direct = run(guarded_recursive_delete(outside.path()));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(WorktreeMgrTest, AFailingGitRemovalFallsBackToTheGuardedDelete) {
  AddWorktreeRequest request{.project_id = "p1", .project_path = repo_.root(),
                             .kind = WorktreeKind::Peek, .branch_or_sha = "HEAD"};
  auto view = run(add_worktree(pool_, mgr_, request));
  ASSERT_TRUE(view) << view.error().message();
  test::TempDir bin;
  // Asks git for the folder of its own programs, so the wrapper below can reach the real git by
  // full path and does not call itself through PATH.
  const std::string real = test::run_git_in(repo_.root(), {"--exec-path"}).out;
  // The wrapper pads the arguments with spaces, so the pattern matches "worktree remove" as whole
  // words. That command fails; all others go on to the real git.
  write_file(bin / "git",
             "#!/bin/sh\ncase \" $* \" in *\" worktree remove \"*) echo 'fatal: simulated lock' >&2; "
             "exit 1;; esac\nexec '" + real + "/git' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // Set after the add, so the worktree was made by the real git and only the teardown meets the
  // wrapper.
  test::ScopedEnv path("PATH", bin.path().string() + ":" + env::get("PATH").value_or(""));
  test::LogCapture log;
  ASSERT_TRUE(run(teardown_worktree(pool_, mgr_, view->id, repo_.root())));
  EXPECT_FALSE(fs::exists(view->path));
  EXPECT_EQ(rows(), "0");
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "git worktree remove failed"), 1u) << text;
  EXPECT_NE(text.find("simulated lock"), std::string::npos);
}

TEST_F(WorktreeMgrTest, AddRefusesDashRevisionsAndUnsafeProjectIds) {
  // A revision with a leading dash could be read by git as an option, so the add must fail without
  // leaving a row.
  AddWorktreeRequest request{.project_id = "p1", .project_path = repo_.root(),
                             .kind = WorktreeKind::User, .branch_or_sha = "--orphan=x"};
  auto dash = run(add_worktree(pool_, mgr_, request));
  ASSERT_FALSE(dash);
  EXPECT_TRUE(dash.error().message().starts_with("git worktree add: ")) << dash.error().message();
  EXPECT_EQ(rows(), "0");
  request.project_id = "../p1";
  EXPECT_FALSE(run(add_worktree(pool_, mgr_, request)));
  // Joined to the root, "../p1" would land here, one level above the buckets.
  EXPECT_FALSE(fs::exists(data_ / "Quillbark" / "p1"));
  EXPECT_TRUE(run(list_project_worktrees(pool_, "p1"))->empty());
}

}  // namespace
}  // namespace qb::worktree
