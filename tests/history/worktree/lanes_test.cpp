/*
 * Exercises worktree lanes against real git repositories and a real database. The first tests
 * lease a lane for a card through lane_reacquire, release it and lease it again, checking that the
 * folder, the worktree row, the registry entry and the branch agree at each step. At the quota the
 * same call yields a serial lease on the project's own checkout. The later tests land lane
 * branches on main, where a conflict or a held index lock decides whether the landing succeeds, is
 * retried or is reported as failed. The last test checks the text and status rules without a
 * repository.
 */
#include "history/worktree/lane_leases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "history/worktree/lane_git.h"
#include "history/worktree/lane_names.h"
#include "history/worktree/worktree_test_fixture.h"
#include "support/log_capture.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;

class LaneTest : public WorktreeFixture {
 protected:
  // Blocks until the lease is settled, so tests can call it like a plain function. The pool,
  // registry and manager come from the fixture, so repeated calls within one test see the earlier
  // leases.
  WorktreeLaneView lease(const std::string& card, const std::string& seat = "coder") {
    LaneRequest request{.project_id = "p1", .project_path = repo_.root(), .seat_key = seat,
                        .card_id = card, .base_ref = "", .main_branch = "main"};
    return run(lane_reacquire(pool_, lanes_, mgr_, request));
  }
};

TEST_F(LaneTest, AnIsolatedLaneIsReusedReleasedAndKeepsItsBranchCommits) {
  write_file(repo_ / "node_modules" / "dep.js", "1\n");
  const auto lane = lease("C-12");
  ASSERT_TRUE(lane.isolated);
  EXPECT_EQ(lane.lane_key, "p1::C-12");
  // The branch joins the seat, the slug of the card and a hash of the unslugged pair: "coder" and
  // "C-12" give "coder-c-12" plus 84a300d5, the hash of "coder::C-12".
  EXPECT_EQ(lane.branch, "quillbark/lane/coder-c-12-84a300d5");
  ASSERT_TRUE(lane.worktree_id);
  EXPECT_EQ(test::run_git_in(lane.path, {"symbolic-ref", "--short", "HEAD"}).out, lane.branch);
  // The shared dependencies are reachable and the lane's status stays clean.
  EXPECT_TRUE(fs::exists(fs::path(lane.path).parent_path() / "node_modules" / "dep.js"));
  EXPECT_EQ(test::run_git_in(lane.path, {"status", "--porcelain"}).out, "");
  EXPECT_EQ(test::pool_text(pool_, "SELECT kind || ' ' || branch_or_sha FROM worktree"),
            "parallel " + lane.branch);

  // Asked again with another seat, the valid lease comes back as it was.
  EXPECT_EQ(lease("C-12", "reviewer"), lane);

  // Work committed in the lane survives its release and comes back with the next lease.
  write_file(fs::path(lane.path) / "lane.txt", "lane work\n");
  // The identity is passed on the command line because the commit must not depend on the git
  // configuration of the machine running the test.
  test::run_git_in(lane.path, {"add", "lane.txt"});
  test::run_git_in(lane.path, {"-c", "user.name=t", "-c", "user.email=t@e.invalid", "commit", "-qm",
                               "lane"});
  // Release removes the folder, the row and the registry entry, but leaves the branch, which is
  // what lets the next lease find the commit.
  ASSERT_TRUE(run(release_lane(pool_, lanes_, mgr_, "p1", "C-12", repo_.root())));
  EXPECT_FALSE(fs::exists(lane.path));
  EXPECT_EQ(rows(), "0");
  EXPECT_TRUE(project_lane_leases(*lanes_, "p1").empty());
  const auto again = lease("C-12");
  ASSERT_TRUE(again.isolated);
  // The new lease gets another folder, so the file found below can only have come from the branch,
  // not from leftovers on disk.
  EXPECT_NE(again.path, lane.path);
  EXPECT_TRUE(fs::exists(fs::path(again.path) / "lane.txt"));

  // A lease whose folder was deleted by hand is dropped and made afresh.
  fs::remove_all(again.path);
  // Git still records the deleted folder as a worktree with the lane branch checked out, and would
  // refuse to check that branch out elsewhere until the record is pruned.
  test::run_git_in(repo_.root(), {"worktree", "prune"});
  const auto fresh = lease("C-12");
  EXPECT_TRUE(fresh.isolated);
  EXPECT_NE(fresh.path, again.path);
}

TEST_F(LaneTest, AtTheQuotaTheLeaseIsSerialWithTheQuotaText) {
  // Five rows fill the quota. Their paths need not exist, since the quota counts rows and not
  // folders.
  for (int i = 0; i < 5; ++i) insert_row("r" + std::to_string(i), "user", "/x/" + std::to_string(i));
  test::LogCapture log;
  const auto lane = lease("C-7");
  EXPECT_FALSE(lane.isolated);
  EXPECT_FALSE(lane.worktree_id);
  // A serial lease points at the main checkout itself and takes the branch name from the request's
  // main_branch; it has no worktree id.
  EXPECT_EQ(lane.path, repo_.root().string());
  EXPECT_EQ(lane.branch, "main");
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(
                text,
                "worktree setup failed; falling back to SERIAL execution on the main tree: Worktree "
                "quota exhausted for project p1 (max_worktrees_per_project = 5, current = 5)"),
            1u)
      << text;
  // A serial lease is reused as it is and released without git.
  EXPECT_EQ(lease("C-7"), lane);
  // Releasing a serial lease must leave the checkout alone. The next call releases a card that was
  // never leased, which also counts as success.
  ASSERT_TRUE(run(release_lane(pool_, lanes_, mgr_, "p1", "C-7", repo_.root())));
  ASSERT_TRUE(run(release_lane(pool_, lanes_, mgr_, "p1", "nothing", repo_.root())));
  EXPECT_EQ(rows(), "5");
}

TEST_F(LaneTest, LeasesListSortedByLaneKeyForTheirProjectOnly) {
  // Put in the order b, a for p1 with a p2 lease between them, so neither insertion order nor a
  // missing project filter could give the expected list.
  lanes_->put({"p1::b", "p1", "b", "coder", "x", "/x", std::nullopt, false});
  lanes_->put({"p2::a", "p2", "a", "coder", "x", "/x", std::nullopt, false});
  lanes_->put({"p1::a", "p1", "a", "coder", "x", "/x", std::nullopt, false});
  const auto leases = project_lane_leases(*lanes_, "p1");
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].lane_key, "p1::a");
  EXPECT_EQ(leases[1].lane_key, "p1::b");
}

// The integration steps on a real repository.
class LaneGitTest : public WorktreeFixture {
 protected:
  // Renames the branch because the name git gives a first branch depends on configuration, while
  // these tests refer to main by name.
  void SetUp() override {
    WorktreeFixture::SetUp();
    repo_.git({"branch", "-M", "main"});
  }
  // A lane branch off main that changes `file` to `text`.
  void lane_branch(const std::string& name, const std::string& file, const std::string& text) {
    // The checkout returns to main at the end, so the caller stands on the landing target and can
    // add commits there to make the two sides diverge.
    repo_.git({"checkout", "-q", "-b", name});
    repo_.write(file, text);
    repo_.commit_all("lane " + name);
    repo_.git({"checkout", "-q", "main"});
  }
  // An empty result means the branch landed; otherwise the failure carries its text and whether
  // the checkout was restored. The backoff is the hook called between the attempts, which lets a
  // test act there without real waiting.
  std::optional<MergeFailure> land(const std::string& branch, LockBackoff backoff = {}) {
    return run(land_lane_with_lock_retry(repo_.root(), branch, std::move(backoff)));
  }
  // Git creates this file exclusively before it rewrites the index, so its mere presence makes a
  // merge fail, whatever it contains.
  fs::path lock_file() const { return repo_ / ".git" / "index.lock"; }
};

// The one branch is renamed step by step. main and master are each found by name, trunk is not,
// and a remote HEAD pointing at develop then decides the answer although no local develop exists.
TEST_F(LaneGitTest, BaseBranchAndReaders) {
  EXPECT_EQ(*run(resolve_base_branch(repo_.root())), "main");
  EXPECT_EQ(*run(current_branch(repo_.root())), "main");
  repo_.git({"branch", "-M", "master"});
  EXPECT_EQ(*run(resolve_base_branch(repo_.root())), "master");
  repo_.git({"branch", "-M", "trunk"});
  EXPECT_FALSE(run(resolve_base_branch(repo_.root())));
  // Writes the remote refs by hand, so the lookup can be tested without a remote or a fetch.
  repo_.git({"update-ref", "refs/remotes/origin/develop", "HEAD"});
  repo_.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  EXPECT_EQ(*run(resolve_base_branch(repo_.root())), "develop");
  EXPECT_TRUE(run(list_lane_branches(repo_.root())).empty());
  repo_.git({"branch", "quillbark/lane/coder-a-00000000"});
  EXPECT_EQ(run(list_lane_branches(repo_.root())),
            std::vector<std::string>{"quillbark/lane/coder-a-00000000"});
  // The lane branch was just made at HEAD, and a commit counts as its own ancestor. A revision
  // that cannot be resolved is Unknown rather than No, so callers can tell a failed question from
  // a negative answer.
  EXPECT_EQ(run(is_ancestor_of_head(repo_.root(), "quillbark/lane/coder-a-00000000")),
            Ancestry::Yes);
  EXPECT_EQ(run(is_ancestor_of_head(repo_.root(), "no-such-rev")), Ancestry::Unknown);
  EXPECT_FALSE(run(merge_in_progress(repo_.root())));
  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_FALSE(run(current_branch(repo_.root())));
  // The data folder is no repository; the listing then comes back empty instead of failing.
  EXPECT_FALSE(run(list_lane_branches(data_.path())).size());
}

TEST_F(LaneGitTest, AConflictIsAbortedAndTheCheckoutRestored) {
  lane_branch("lane-x", "a.txt", "lane side\n");
  // Both sides now change the line that was "one" in the first commit, which forces a content
  // conflict.
  repo_.write("a.txt", "main side\n");
  repo_.commit_all("main moves");
  // The second pass repeats the landing under a German locale, since git translates its messages
  // and the outcome must not depend on their wording. It also relies on the first pass having left
  // the checkout as it was.
  for (const char* language : {"", "de"}) {
    std::optional<test::ScopedEnv> lang, all;
    if (*language) {
      lang.emplace("LANGUAGE", language);
      all.emplace("LC_ALL", "de_DE.UTF-8");
    }
    auto failed = land("lane-x");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->restored);
    EXPECT_TRUE(failed->text.starts_with("git merge failed and was aborted (main restored): "))
        << failed->text;
    // MERGE_HEAD exists while a merge is unfinished, so its absence shows the abort went through.
    EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(repo_.read("a.txt"), "main side\n");
    EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
  }
}

TEST_F(LaneGitTest, AHeldIndexLockIsRetriedOnceAndLandsWithoutAnIdentity) {
  lane_branch("lane-y", "b.txt", "new\n");
  // No identity anywhere: the studio's own committer stamps the merge.
  test::ScopedEnv home("HOME", data_.path().string());
  test::ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  test::ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
  write_file(lock_file(), "");
  int waits = 0;
  // Stands in for the wait between attempts: it checks the requested delay of 750 ms, then removes
  // the lock instead of sleeping, so the second attempt finds the index free.
  LockBackoff release = [&](std::chrono::milliseconds d) -> rt::Task<void> {
    EXPECT_EQ(d, std::chrono::milliseconds(750));
    ++waits;
    fs::remove(lock_file());
    co_return;
  };
  test::LogCapture log;
  auto landed = land("lane-y", release);
  EXPECT_FALSE(landed) << (landed ? landed->text : "");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(repo_.read("b.txt"), "new\n");
  // The format reads the committer and not the author, as the committer is what git needs an
  // identity for here.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%cn <%ce>"}), "Quillbark <quillbark@localhost.invalid>");
  EXPECT_EQ(log.count("land SUCCEEDED on the lock-contention retry"), 1u);
}

TEST_F(LaneGitTest, ALockThatStaysReportsTheAbortAsUnverified) {
  lane_branch("lane-z", "c.txt", "new\n");
  write_file(lock_file(), "");
  int waits = 0;
  // Returns without touching the lock, so the second attempt meets the same obstacle. One recorded
  // wait then proves that the retry happens once and does not loop.
  LockBackoff keep = [&](std::chrono::milliseconds) -> rt::Task<void> {
    ++waits;
    co_return;
  };
  auto failed = land("lane-z", keep);
  ASSERT_TRUE(failed);
  EXPECT_EQ(waits, 1);
  // The held lock stands in the way of the abort as well, so the result must not claim that main
  // was restored, even though c.txt never reached the checkout.
  EXPECT_FALSE(failed->restored);
  EXPECT_TRUE(failed->text.starts_with("git merge failed and could NOT be verifiably aborted: "))
      << failed->text;
  // The lock may belong to a running git process, so the landing code must leave it in place.
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_FALSE(fs::exists(repo_ / "c.txt"));
}

TEST(LaneGitTexts, ContentionTextsDueCardsAndReasons) {
  EXPECT_TRUE(is_lock_contention_text(
      "fatal: Unable to create '/r/.git/index.lock': File exists."));
  EXPECT_TRUE(is_lock_contention_text("Another git process seems to be running in this repository"));
  EXPECT_TRUE(is_lock_contention_text("error: Unable to write index."));
  EXPECT_FALSE(is_lock_contention_text("CONFLICT (content): Merge conflict in a.txt"));
  // A card is due when its status is "done", its earlier outcome is not "merged" and the last flag
  // is false. An earlier "conflict" keeps it due, so it can be tried again.
  EXPECT_TRUE(card_due_for_integration("done", std::nullopt, false));
  EXPECT_TRUE(card_due_for_integration("done", std::string("conflict"), false));
  EXPECT_FALSE(card_due_for_integration("done", std::string("merged"), false));
  EXPECT_FALSE(card_due_for_integration("done", std::nullopt, true));
  EXPECT_FALSE(card_due_for_integration("review", std::nullopt, false));
  EXPECT_EQ(landing_block_reason_text(LandingBlockReason::LaneCutFromIncompleteBase),
            "lane-cut-from-incomplete-base");
  EXPECT_EQ(parse_landing_block_reason("no-commit-identity"), LandingBlockReason::NoCommitIdentity);
  // Parsing is case-sensitive; an unknown spelling gives no value instead of a default reason.
  EXPECT_FALSE(parse_landing_block_reason("No-commit-identity"));
}

}  // namespace
}  // namespace qb::worktree
