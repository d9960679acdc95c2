/*
 * Tests the pieces a checkpoint is made of: the check of project ids, the sentences built from
 * git's output, the numbering, listing and pruning of refs, the time limit of a git run and the
 * reading of HEAD. The text functions are called directly, while the ones that need git run on a
 * runtime against temporary repositories. Listing, naming and pruning share one prefix per
 * project, and a ref's number alone decides its place.
 */
#include "history/checkpoint/checkpoint_git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "history/checkpoint/repository_facts.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

using rt::test::run_within;

TEST(CheckpointNames, ProjectIdsThatCanNameARestorePoint) {
  // The id becomes one part of a ref name and a folder name. Git forbids a leading dot, ".." and a
  // final ".lock" in such a part, and a slash would open another level. A length of 128 passes and
  // 129 does not.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"my_project-2.0", true},
      {"a", true},
      {std::string(128, 'x'), true},
      {"", false},
      {".hidden", false},
      {"a..b", false},
      {"game.lock", false},
      {"a/b", false},
      {std::string(129, 'x'), false},
      {"caf\xc3\xa9", false},
      {"with space", false},
      {"x:y", false},
  };
  for (const auto& c : cases) {
    auto checked = check_restore_point_name(c.id);
    EXPECT_EQ(checked.has_value(), c.ok) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "The project id cannot name a restore point.");
    }
  }
}

TEST(CheckpointText, ErrorDetailAndFirstLine) {
  struct Case {
    // Both functions skip blank lines and take the first one with text. The detail is cut at 200
    // characters and loses its final dots, because the sentence around it adds its own; the first
    // line is cut at 120 and keeps them.
    std::string text, detail, first_line;
  } cases[] = {
      {"", "no detail", ""},
      {"\n  \r\nfatal: bad object HEAD.\nmore", "fatal: bad object HEAD",
       "fatal: bad object HEAD."},
      {"done...", "done", "done..."},
      {std::string(250, 'a'), std::string(200, 'a'), std::string(120, 'a')},
      // Characters, not bytes: 130 two-byte letters keep 120 letters.
      {[] {
         std::string s;
         for (int i = 0; i < 130; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "", ""},
  };
  for (const auto& c : cases) {
    // An empty detail marks the row that is checked by size alone: 120 letters of two bytes each
    // make 240.
    if (c.detail.empty()) {
      EXPECT_EQ(first_line_120(c.text).size(), 240u);
      continue;
    }
    EXPECT_EQ(git_error_detail(c.text), c.detail) << c.text;
    EXPECT_EQ(first_line_120(c.text), c.first_line) << c.text;
  }
  EXPECT_EQ(checkpoint_git_error_text({GitOutcome::Kind::Timeout, "git subprocess exceeded 15s"}),
            "Git took longer than 15 seconds.");
  // The message's own final dot is dropped, so it does not end up inside the parentheses.
  EXPECT_EQ(checkpoint_git_error_text(
                {GitOutcome::Kind::CouldNotRun, "Could not start git: the program was not found."}),
            "Quillbark could not run git (Could not start git: the program was not found).");
  EXPECT_EQ(checkpoint_git_error_text({GitOutcome::Kind::Failed, "fatal: not a tree\n"}),
            "Git reported an error: fatal: not a tree.");
}

class CheckpointRefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    repo_.write("a.txt", "a");
    head_ = repo_.commit_all("first");
  }
  rt::Runtime rt_{2};
  test::GitRepo repo_;
  test::TempDir data_;
  CheckpointContext ctx_{.root = data_ / "checkpoints"};
  std::string head_;
  const std::string prefix_ = checkpoint_ref_prefix("p1");

  // These refs share one commit, so only their numbers can tell them apart.
  void make_ref(const std::string& suffix) { repo_.git({"update-ref", prefix_ + suffix, head_}); }
  std::vector<std::uint64_t> listed() {
    auto refs = run_within(rt_, list_checkpoint_refs(ctx_, repo_.root(), prefix_));
    EXPECT_TRUE(refs) << refs.error().message();
    std::vector<std::uint64_t> seqs;
    for (const auto& r : *refs) seqs.push_back(r.seq);
    return seqs;
  }
};

TEST_F(CheckpointRefsTest, ListingKeepsOnlyNumberedRefsInOrder) {
  EXPECT_EQ(prefix_, "refs/quillbark/checkpoints/p1/");
  // 007 is read as 7, x1 is no number, and the last one does not fit into 64 bits. Sorting by
  // value puts 9 before 10, which sorting by text would not.
  for (auto s : {"10", "9", "2", "007", "x1", "99999999999999999999999"}) make_ref(s);
  // p10 begins like p1; the slash that ends the prefix keeps it out.
  repo_.git({"update-ref", "refs/quillbark/checkpoints/p10/1", head_});
  EXPECT_EQ(listed(), (std::vector<std::uint64_t>{2, 7, 9, 10}));
}

TEST_F(CheckpointRefsTest, NamingTakesTheNextFreeNumberAndGivesUpAfterFive) {
  // The next number is the highest plus one, here 10; the gaps below 5 and 9 are not filled.
  make_ref("5");
  make_ref("9");
  auto named = run_within(rt_, checkpoint_name_ref(ctx_, repo_.root(), prefix_, head_));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->first, 10u);
  EXPECT_EQ(named->second, prefix_ + "10");
  EXPECT_EQ(repo_.git({"rev-parse", prefix_ + "10"}), head_);

  // Refs nested under numbers 1 to 5 make every create-only update of those
  // numbers fail, as if each had been taken just before.
  test::GitRepo blocked;
  blocked.write("a.txt", "a");
  std::string commit = blocked.commit_all("first");
  for (int n = 1; n <= 5; ++n)
    blocked.git({"update-ref", prefix_ + std::to_string(n) + "/x", commit});
  // Git cannot hold both 1 and 1/x. Listing leaves out names like 1/x, so naming begins at 1 and
  // fails five times. Number 6 would be free, so the refusal shows that it stops there.
  auto refused = run_within(rt_, checkpoint_name_ref(ctx_, blocked.root(), prefix_, commit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Quillbark could not name the restore point.");
}

TEST_F(CheckpointRefsTest, PruningKeepsTheNewest) {
  for (int n = 1; n <= 21; ++n) make_ref(std::to_string(n));
  auto deleted = run_within(rt_, prune_checkpoints(ctx_, repo_.root(), prefix_, 20));
  // The result names the numbers that were deleted; a second call finds twenty refs and deletes
  // none.
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{1}));
  auto left = listed();
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), 2u);
  EXPECT_TRUE(run_within(rt_, prune_checkpoints(ctx_, repo_.root(), prefix_, 20)).empty());
}

// The limit is 15 seconds; a shorter one stands in for it here, and the
// sentence tells the limit the run had.
TEST_F(CheckpointRefsTest, AGitThatHangsIsStoppedAtTheLimit) {
  EXPECT_EQ(kCheckpointGitLimit, std::chrono::seconds(15));
  CheckpointContext ctx = ctx_;
  ctx.git_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  // An alias that starts with "!" runs in a shell, and exec lets sleep take the shell's place. The
  // sleep of 30 seconds outlasts the 20 allowed here, so the run cannot pass by ending on its own.
  auto outcome = run_within(
      rt_, checkpoint_git(ctx, repo_.root(), {"-c", "alias.hang=!exec sleep 30", "hang"}),
      std::chrono::seconds(20));
  EXPECT_EQ(outcome.kind, GitOutcome::Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, ctx.git_limit);
  EXPECT_EQ(checkpoint_git_error_text(outcome), "Git took longer than 0.3 seconds.");
}

TEST_F(CheckpointRefsTest, TheRepositoryCheckRefusesWithItsTexts) {
  test::TempDir plain;
  test::GitRepo empty;
  // The link leads to a good repository and is still refused, with the same text as a missing
  // folder.
  std::filesystem::create_directory_symlink(repo_.root(), plain / "link");
  struct Case {
    std::filesystem::path folder;
    std::string text;
  } cases[] = {
      {plain / "missing", "The project folder does not exist."},
      {plain / "link", "The project folder does not exist."},
      {plain.path(), "This folder is not a git repository."},
      {empty.root(), "This folder has no git commit yet."},
  };
  for (const auto& c : cases) {
    auto head = run_within(rt_, checkpoint_repo_head(ctx_, c.folder));
    ASSERT_FALSE(head) << c.folder;
    EXPECT_EQ(head.error().message(), c.text) << c.folder;
  }
  auto head = run_within(rt_, checkpoint_repo_head(ctx_, repo_.root()));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, head_);
}

// HEAD's commit is read from the repository's files where they tell it
// (packed refs, a detached HEAD, a worktree) and never seen where git sees
// none: an unborn branch, also beside a packed branch whose name begins alike.
TEST_F(CheckpointRefsTest, HeadIsReadFromTheFilesAndNeverFoundWhereGitFindsNone) {
  test::TempDir trees;
  repo_.git({"branch", "none-old"});
  // Packed before the worktrees are added, so main and none-old are in packed-refs while the
  // branches made below are loose.
  repo_.git({"pack-refs", "--all"});
  const std::filesystem::path linked = trees / "linked";
  const std::filesystem::path orphan = trees / "orphan";
  repo_.git({"worktree", "add", "-q", linked.string(), "-b", "linked"});
  repo_.git({"worktree", "add", "-q", orphan.string(), "-b", "orphan"});
  // refs/heads/none does not exist. A search of packed-refs that compared only the beginning of a
  // name would take none-old for it.
  repo_.git({"-C", orphan.string(), "symbolic-ref", "HEAD", "refs/heads/none"});
  test::GitRepo detached;
  detached.write("d.txt", "d");
  detached.commit_all("first");
  detached.git({"checkout", "-q", "--detach"});
  test::GitRepo unborn;
  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool has_commit;
  } cases[] = {
      {"packed branch", repo_.root(), true},
      {"worktree", linked, true},
      {"detached", detached.root(), true},
      {"unborn", unborn.root(), false},
      {"unborn beside a packed none-old", orphan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = run_within(rt_, repository_facts(ctx_, c.folder));
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(head_has_a_commit(*facts), c.has_commit);
    // Git is asked the same question, so the table's expected value is itself checked.
    EXPECT_EQ(
        repo_.git_status({"-C", c.folder.string(), "rev-parse", "-q", "--verify", "HEAD"}).status == 0,
        c.has_commit);
  }
}

}  // namespace
}  // namespace qb::time_machine
