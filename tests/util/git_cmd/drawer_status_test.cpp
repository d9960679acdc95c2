/*
 * Runs the status reader against real repositories, built afresh for each case, and compares the
 * JSON text the front end receives. A folder goes through read_git_status on the fixture's runtime
 * and comes back as a status, as "not a repository" or as a refusal. The last test needs no git:
 * it hands broken records straight to the two parsers and expects their exact error texts.
 */
#include "util/git_cmd/drawer_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DrawerStatusTest : public ::testing::Test {
 protected:
  // A write to a child that has already exited would otherwise raise SIGPIPE, which by default
  // ends the whole test program.
  void SetUp() override { process::ignore_sigpipe(); }
  DrawerStatus read(const fs::path& folder) {
    // The outer wait is ten seconds longer than the 30s given to the reader, so the reader has
    // room to come back with its own result first.
    return rt::test::run_within(rt_, read_git_status(folder, 4 << 20, 30s), 40s);
  }
  // The front end's object, or the refusal / notARepo as JSON text.
  std::string read_json(const fs::path& folder) {
    // A refusal becomes text that is not JSON, so it can match no expected object and its reason
    // shows up in the failure message.
    DrawerStatus got = read(folder);
    if (auto* s = std::get_if<GitStatusRead>(&got)) return json::to_string(drawer_status_json(*s));
    if (std::holds_alternative<NotARepo>(got)) return json::to_string(not_a_repo_json());
    return "refused " + std::get<GitRefusal>(got).reason;
  }
  // Members are built in this order and destroyed in reverse: home_ must come before home_env_,
  // which reads its path, and the runtime goes first while folder and variables still exist.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
};

struct StatusCase {
  const char* name;
  std::function<void(test::GitRepo&)> make;
  std::string expected;  // the whole object
};

// Holds the closing brace of the whole object, so it has to come last. The merge case spells out
// its own ending because its operation is not "none".
constexpr const char* kNoUp = R"("upstream":{"kind":"noUpstream"},"numstat":"ok","operation":"none"})";

// The rest argument is raw JSON for the remaining keys, without braces. Nothing is escaped, so a
// path with a quote or backslash would give broken text.
std::string entry(const char* status, const char* path, const char* rest) {
  return std::string(R"({"status":")") + status + R"(","path":")" + path + "\"," + rest + "}";
}

TEST_F(DrawerStatusTest, TheDrawerReadsEveryKindOfEntryFromRealGit) {
  const std::vector<StatusCase> cases = {
      {"unborn branch",
       [](test::GitRepo& r) {
         // Names the branch before any commit exists, so the result does not depend on git's
         // configured default branch.
         r.git({"symbolic-ref", "HEAD", "refs/heads/trunk"});
         r.write("new.txt", "x\n");
       },
       std::string(R"({"branch":"trunk","entries":[)") +
           entry("A", "new.txt",
                 R"("origPath":null,"added":null,"deleted":null,"binary":false,"untracked":true,"planning":false)") +
           "]," + kNoUp},
      {"detached head with a staged rename and line counts",
       [](test::GitRepo& r) {
         // The content stays the same across the move, so git pairs the two paths as one rename
         // with 0 added and 0 deleted lines.
         r.write("a.txt", "1\n2\n3\n4\n5\n");
         r.commit_all("first");
         r.git({"checkout", "-q", "--detach"});
         r.git({"mv", "a.txt", "b.txt"});
       },
       std::string(R"({"branch":null,"entries":[)") +
           entry("R", "b.txt",
                 R"("origPath":"a.txt","added":0,"deleted":0,"binary":false,"untracked":false,"planning":false)") +
           "]," + kNoUp},
      {"added then deleted, a binary change, planning in any case",
       [](test::GitRepo& r) {
         r.git({"symbolic-ref", "HEAD", "refs/heads/main"});
         // The length is needed because the literal starts with a NUL and would otherwise give an
         // empty string. That NUL also makes git treat the file as binary, hence the null counts.
         r.write("bin.dat", std::string("\0\1\2", 3));
         r.commit_all("first");
         r.write("ad.txt", "x\n");
         r.git({"add", "ad.txt"});
         // Staged as new but gone from disk: of the two states the entry must show the deletion.
         std::filesystem::remove(r / "ad.txt");
         r.write("bin.dat", std::string("\0\3\4\5", 4));
         // Only a top-level planning folder counts, in any letter case; the one under docs must
         // stay false.
         r.write(".PlAnNiNg/p.md", "plan\n");
         r.write("docs/.planning/q.md", "not planning\n");
       },
       std::string(R"({"branch":"main","entries":[)") +
           entry("D", "ad.txt",
                 R"("origPath":null,"added":null,"deleted":null,"binary":false,"untracked":false,"planning":false)") +
           "," +
           entry("M", "bin.dat",
                 R"("origPath":null,"added":null,"deleted":null,"binary":true,"untracked":false,"planning":false)") +
           "," +
           entry("A", ".PlAnNiNg/p.md",
                 R"("origPath":null,"added":null,"deleted":null,"binary":false,"untracked":true,"planning":true)") +
           "," +
           entry("A", "docs/.planning/q.md",
                 R"("origPath":null,"added":null,"deleted":null,"binary":false,"untracked":true,"planning":false)") +
           "]," + kNoUp},
      {"merge conflict",
       [](test::GitRepo& r) {
         r.git({"symbolic-ref", "HEAD", "refs/heads/main"});
         r.write("c.txt", "base\n");
         r.commit_all("base");
         r.git({"checkout", "-q", "-b", "side"});
         r.write("c.txt", "side\n");
         r.commit_all("side");
         r.git({"checkout", "-q", "main"});
         // Both branches now change the same line, so the merge stops. The file then holds "main"
         // plus three marker lines and "side": 4 lines added to the version on main, 0 deleted.
         r.write("c.txt", "main\n");
         r.commit_all("main");
         (void)r.git_status({"merge", "side"});
       },
       std::string(R"({"branch":"main","entries":[)") +
           entry("M", "c.txt",
                 R"("origPath":null,"added":4,"deleted":0,"binary":false,"untracked":false,"planning":false,"unmerged":true)") +
           R"(],"upstream":{"kind":"noUpstream"},"numstat":"ok","operation":"merge"})"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo;
    c.make(repo);
    EXPECT_EQ(read_json(repo.root()), c.expected);
  }
}

TEST_F(DrawerStatusTest, UpstreamCountsAGoneUpstreamAndAFolderOutsideAnyRepository) {
  test::GitRepo remote;
  remote.git({"symbolic-ref", "HEAD", "refs/heads/main"});
  remote.write("a.txt", "a\n");
  remote.commit_all("first");
  test::TempDir parent;
  ASSERT_EQ(test::run_git_in(parent.path(), {"clone", "-q", remote.root().string(), "c"}).status, 0);
  test::GitRepo clone(parent / "c");
  clone.write("b.txt", "b\n");
  clone.commit_all("ahead");
  // One new commit on each side after the clone gives n = 1 and behind = 1. The fetch below is
  // what lets the clone know of the remote's commit.
  remote.write("a.txt", "moved on\n");
  remote.commit_all("behind");
  clone.git({"fetch", "-q"});
  auto ahead = read(clone.root());
  ASSERT_TRUE(std::holds_alternative<GitStatusRead>(ahead));
  EXPECT_EQ(std::get<GitStatusRead>(ahead).upstream,
            (Upstream{.kind = Upstream::Kind::Ahead, .n = 1, .behind = 1}));

  // The branch still has its upstream configured, but the ref it points to is gone. That must read
  // as "failed", not as "noUpstream".
  clone.git({"update-ref", "-d", "refs/remotes/origin/main"});
  EXPECT_TRUE(read_json(clone.root()).contains(R"("upstream":{"kind":"failed"})"));

  test::TempDir plain;
  EXPECT_EQ(read_json(plain.path()), R"({"notARepo":true})");
}

TEST(DrawerParse, BrokenRecordsAreErrorsAndBrokenNumstatOnlyFailsTheCounts) {
  // The explicit lengths keep the closing NUL, which a string made from the bare literal would
  // lose.
  EXPECT_EQ(parse_drawer_porcelain(std::string("1 M. N...\0", 10)).error(),
            "a short ordinary record");
  EXPECT_EQ(parse_drawer_porcelain(std::string("2 R. N... 100644 100644 100644 a b R100 new\0", 44))
                .error(),
            "a rename record without its old path");
  EXPECT_EQ(parse_drawer_porcelain(std::string("# branch.ab 1 -2\0", 17)).error(),
            "a branch.ab header without an ahead count");
  EXPECT_EQ(parse_drawer_porcelain(std::string("Z what\0", 7)).error(),
            "an unknown status record");
  EXPECT_EQ(parse_numstat_z(std::string("1\tx.txt\0", 8)).error(),
            "a numstat record without two counts");
  EXPECT_EQ(parse_numstat_z(std::string("a\t1\tx.txt\0", 10)).error(),
            "a numstat count that is not a number");
  // With -z a rename leaves the path after the second tab empty and puts the old and new paths in
  // the next two NUL-ended fields. The counts are filed under the new path.
  auto renamed = parse_numstat_z(std::string("3\t4\t\0old\0new\0", 13));
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ(renamed->front().first, "new");
  EXPECT_EQ(renamed->front().second.added, 3u);
}

}  // namespace
}  // namespace qb::git
