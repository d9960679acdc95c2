// The authored commit on real repositories: exactly the requested paths reach
// one commit, the user's own staging survives, every refusal names its
// reason, and the seam's temporary files are gone whatever the outcome.

#include "agents/landing/authored_commit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::landing {
namespace {

namespace fs = std::filesystem;

class AuthoredCommitTest : public ::testing::Test {
 protected:
  // Without a base the current HEAD is used, as a caller with a fresh snapshot would do. Passing
  // an older commit imitates a branch that moved in the meantime.
  AuthoredCommitOutcome commit(std::vector<std::string> paths, std::string base = {}) {
    if (base.empty()) base = repo_.git({"rev-parse", "HEAD"});
    return rt::block_on(authored_commit({.repo_root = repo_.root(),
                                         .paths = std::move(paths),
                                         .message = "m\n",
                                         .base_head = base}));
  }
  // A seam folder that was never created counts as holding no files.
  std::vector<std::string> seam_files() const {
    std::vector<std::string> names;
    if (!fs::exists(seam_dir())) return names;
    for (const auto& e : fs::directory_iterator(seam_dir())) names.push_back(e.path().filename());
    return names;
  }
  // Follows XDG_RUNTIME_DIR, which the fixture points at its own temporary folder, so leftovers of
  // other processes cannot disturb the checks.
  fs::path seam_dir() const { return run_dir_ / "quillbark"; }
  std::string head() const { return repo_.git({"rev-parse", "HEAD"}); }

  rt::Runtime runtime_{2};
  // Must precede runtime_env_, which takes its path.
  test::TempDir run_dir_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", run_dir_.path().string()};
  test::GitRepo repo_;
};

TEST_F(AuthoredCommitTest, CommitsExactlyTheRequestedPathsAndKeepsTheUsersStaging) {
  repo_.write("a.txt", "a0");
  repo_.write("b.txt", "b0");
  repo_.write("d.txt", "d0");
  // The name is a literal file name, but read as a git pattern it would match wx.txt too. Both
  // files change below and just this one is requested.
  repo_.write("w*.txt", "star0");
  repo_.write("wx.txt", "wx0");
  const std::string base = repo_.commit_all("base");
  repo_.write("a.txt", "a1");
  repo_.write("c.txt", "c1");
  fs::remove(repo_ / "d.txt");
  repo_.write("w*.txt", "star1");
  repo_.write("wx.txt", "wx1");
  repo_.write("b.txt", "b-staged");
  repo_.git({"add", "b.txt"});
  // Records the blob in the index, so the later comparison detects any change to what the user
  // staged. From here b.txt has three versions: b0 in the base, b-staged in the index and
  // b-worktree on disk.
  const std::string staged_b = repo_.git({"rev-parse", ":b.txt"});
  repo_.write("b.txt", "b-worktree");

  // b.txt is requested too: the commit takes the tree's content, the user's
  // index keeps the version they staged.
  AuthoredCommitOutcome out = commit({"a.txt", "b.txt", "c.txt", "d.txt", "w*.txt"}, base);
  ASSERT_TRUE(out.committed) << out.reason.value_or("");
  EXPECT_FALSE(out.reason);
  EXPECT_EQ(out.commit_sha, head());
  // The base is the direct parent, so exactly one commit was added.
  EXPECT_EQ(repo_.git({"rev-parse", "HEAD^"}), base);
  EXPECT_EQ(out.committed_paths,
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "w*.txt"}));
  EXPECT_EQ(repo_.git({"diff-tree", "-r", "--name-only", "--no-commit-id", "HEAD^", "HEAD"}),
            "a.txt\nb.txt\nc.txt\nd.txt\nw*.txt");
  // Still the old content, so the star was not expanded.
  EXPECT_EQ(repo_.git({"show", "HEAD:wx.txt"}), "wx0");
  EXPECT_EQ(repo_.git({"rev-parse", ":b.txt"}), staged_b);
  // a, c and w* follow the commit in the live index; d is removed there.
  EXPECT_EQ(out.live_index_updated, 4u);
  // Of the five committed paths, b.txt alone still differs between index and HEAD, which is why
  // the count above is four.
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), "b.txt");
  EXPECT_EQ(repo_.git({"ls-files", "--", "d.txt"}), "");
  // The blank first column means the index matches HEAD; the M in the second means the edit is
  // still in the working tree, unstaged.
  EXPECT_EQ(repo_.git({"status", "--porcelain", "--", "wx.txt"}), " M wx.txt");
  EXPECT_TRUE(seam_files().empty());
  struct stat st {};
  ASSERT_EQ(::stat(seam_dir().c_str(), &st), 0);
  // The mask drops the file type bits. The folder must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AuthoredCommitTest, VanishedAndIgnoredPathsDoNotFailTheWholeList) {
  repo_.write(".gitignore", "*.log\n");
  repo_.write("a.txt", "a0");
  repo_.commit_all("base");
  repo_.write("a.txt", "a1");
  repo_.write("x.log", "forced");
  // Forced past .gitignore, so the file is tracked in the index though its name is ignored.
  // gone.txt, requested next, never existed and must simply drop out of the result.
  repo_.git({"add", "-f", "x.log"});
  AuthoredCommitOutcome out = commit({"a.txt", "gone.txt", "x.log"});
  ASSERT_TRUE(out.committed) << out.reason.value_or("");
  EXPECT_EQ(out.committed_paths, (std::vector<std::string>{"a.txt", "x.log"}));
}

TEST_F(AuthoredCommitTest, NothingToCommitAndTheRefusalsCarryTheirReasons) {
  repo_.write("a.txt", "a0");
  repo_.write("sub/x.txt", "x0");
  const std::string base = repo_.commit_all("base");

  // Started before the first call, so the counts at the end cover every outcome in this test.
  test::LogCapture log;
  // Content equal to the base: no commit and no reason.
  AuthoredCommitOutcome same = commit({"a.txt"});
  EXPECT_FALSE(same.committed);
  EXPECT_FALSE(same.reason);
  EXPECT_FALSE(same.commit_sha);
  EXPECT_EQ(same.base_head, base);
  EXPECT_EQ(head(), base);

  // A call without paths still sweeps what abandoned calls left behind.
  fs::create_directories(seam_dir());
  const fs::path stale = seam_dir() / (std::string(kIndexFilePrefix) + "00000000-left");
  std::ofstream(stale) << "x";
  // 25 hours is past the one-day limit of the sweep, and the file name carries the prefix the
  // sweep looks for.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  AuthoredCommitOutcome none = commit({});
  EXPECT_FALSE(none.committed);
  EXPECT_FALSE(none.reason);
  EXPECT_FALSE(fs::exists(stale));

  // A folder stages everything under it, which the proof refuses.
  repo_.write("sub/x.txt", "x1");
  // Staging yields "sub/x.txt" while the request says "sub", so the two sets differ.
  AuthoredCommitOutcome folder = commit({"sub"});
  EXPECT_EQ(folder.reason, std::string(kStagedSetMismatch));
  EXPECT_FALSE(folder.committed);

  // The branch moved after the caller's snapshot.
  repo_.write("a.txt", "a1");
  repo_.write("other.txt", "o");
  repo_.git({"add", "other.txt"});
  repo_.git({"commit", "-q", "-m", "someone else"});
  const std::string moved_to = head();
  // a.txt has a real change to commit, so the outdated base is what causes the refusal. The
  // outcome reports the commit the branch moved to.
  AuthoredCommitOutcome moved = commit({"a.txt"}, base);
  EXPECT_EQ(moved.reason, std::string(kHeadMovedDuringCommit));
  EXPECT_EQ(moved.commit_sha, moved_to);
  EXPECT_EQ(head(), moved_to);

  // A base that is no commit fails the seed.
  AuthoredCommitOutcome bad = commit({"a.txt"}, std::string(40, 'f'));
  // The base has the form of an object name but matches no object, so reading its tree is the step
  // that fails.
  EXPECT_EQ(bad.reason, std::string(kAuthoredStageFailed));

  repo_.git({"checkout", "-q", "--detach"});
  AuthoredCommitOutcome detached = commit({"a.txt"});
  EXPECT_EQ(detached.reason, std::string(kDetachedHead));
  EXPECT_TRUE(seam_files().empty());

  const std::string text = log.text();
  // Each warning appears once although several calls were refused, so no refusal is logged twice
  // or under another's text.
  EXPECT_EQ(test::LogCapture::count(text, kMismatchWarning), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, "sub/x.txt"), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, kHeadMovedWarning), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, kStageFailureWarning), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, "step=read-tree"), 1u) << text;
}

TEST_F(AuthoredCommitTest, FourHundredFiftyReconcileEntriesTakeThreeRuns) {
  std::vector<std::string> entries;
  for (int i = 0; i < 450; ++i) entries.push_back("100644,0123,p" + std::to_string(i));
  auto runs = reconcile_update_commands(entries);
  ASSERT_EQ(runs.size(), 3u);
  // Entries are split into runs of at most 200: 450 gives 200, 200 and 50.
  const std::size_t sizes[] = {200, 200, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    // Two words open each run, then every entry adds "--cacheinfo" and its value: 200 entries make
    // 402 arguments, 50 make 102.
    EXPECT_EQ(runs[i].size(), 2 + 2 * sizes[i]);
    EXPECT_EQ(std::count(runs[i].begin(), runs[i].end(), "--cacheinfo"),
              static_cast<std::ptrdiff_t>(sizes[i]));
    EXPECT_EQ(runs[i][0], "update-index");
    EXPECT_EQ(runs[i][1], "--add");
    EXPECT_EQ(runs[i][2], "--cacheinfo");
  }
  // The final entry closes the last run, so the split dropped nothing at its end.
  EXPECT_EQ(runs[2].back(), "100644,0123,p449");

  // And on a real repository all 450 new files reach the live index.
  repo_.write("seed.txt", "s");
  repo_.commit_all("base");
  std::vector<std::string> paths;
  for (int i = 0; i < 450; ++i) {
    // Padding to three digits makes the name order equal the numeric order, f000 to f449.
    paths.push_back(fmt::format("f{:03}.txt", i));
    repo_.write(paths.back(), std::to_string(i));
  }
  AuthoredCommitOutcome out = commit(paths);
  ASSERT_TRUE(out.committed) << out.reason.value_or("");
  EXPECT_EQ(out.live_index_updated, 450u);
  // Empty output means HEAD, index and working tree agree on all the files.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

TEST(SeamTempFiles, RepositoryKeyKeepsLetterCaseAndSweepKeepsADayExactly) {
  // A trailing slash and the direction of the slashes do not change the key, but letter case does,
  // since two folders may differ in case alone.
  EXPECT_EQ(seam_repository_key("/work/Game"), seam_repository_key("/work/Game/"));
  EXPECT_EQ(seam_repository_key("C:\\work\\Game"), seam_repository_key("C:/work/Game"));
  EXPECT_NE(seam_repository_key("/work/Game"), seam_repository_key("/work/game"));
  // FNV-1a 64 of the empty text is its offset basis; the low half is shown.
  EXPECT_EQ(seam_repository_key(""), "84222325");
  // The full FNV-1a 64 hash of "a" is af63dc4c8601ec8c; its low 32 bits are the key.
  EXPECT_EQ(seam_repository_key("a"), "8601ec8c");

  test::TempDir dir;
  // Taken once and used for both the file times and the sweep, so ages are exact to the second and
  // the limit can be tested on either side.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool survives;
  };
  // An age of exactly 86,400 seconds survives and one second more does not. The negative age puts
  // a file in the future, which must not count as old. The last file is old enough but lacks a
  // seam prefix, so the sweep leaves it.
  const std::vector<Case> cases = {
      {"qb-seam-index-k-day", std::chrono::seconds(86'400), true},
      {"qb-seam-index-k-older", std::chrono::seconds(86'401), false},
      {"qb-seam-pathspec-k-older", std::chrono::seconds(90'000), false},
      {"qb-seam-pathspec-k-future", std::chrono::seconds(-60), true},
      {"other-file-older", std::chrono::seconds(90'000), true},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / c.name) << "x";
    fs::last_write_time(dir / c.name, now - c.age);
  }
  sweep_stale_seam_temp_files(dir.path(), now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.survives) << c.name;
}

}  // namespace
}  // namespace qb::landing
