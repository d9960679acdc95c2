/*
 * Sends requests to the seam runner and checks how it reads HEAD, shields a run from inherited git
 * variables, feeds input, caps output, ends slow hooks and picks the locale. The fixture points
 * HOME at an empty folder and turns the system config off, so the machine's own git settings do
 * not change the results. `seam_stdout` yields text only for a run that ended with 0 and was not
 * cut; tests that need the flag or the error read the raw result.
 */
#include "util/git_cmd/seam_git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SeamGitTest : public ::testing::Test {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }
  SeamGitResult run(SeamGitRequest request) {
    // The 60s guard the test itself. A request's own limit is separate, as in the hook test, which
    // sets 500ms.
    return rt::test::run_within(rt_, run_seam_git(std::move(request)), 60s);
  }
  SeamHead head(const fs::path& folder) {
    return rt::test::run_within(rt_, seam_head(folder), 40s);
  }
  test::TempDir home_;
  // Members are built in the order they are declared: the folder has to exist before its path goes
  // into HOME, and both variables are set before the runtime starts.
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
};

TEST_F(SeamGitTest, HeadTellsACommitAnUnbornBranchAndNoRepositoryApart) {
  test::GitRepo repo;
  // A new repository has a branch but no commit, which callers must be able to tell from a failed
  // read.
  EXPECT_EQ(head(repo.root()).kind, SeamHead::Kind::NoCommitYet);
  repo.write("a.txt", "a\n");
  const std::string id = repo.commit_all("first");
  SeamHead got = head(repo.root());
  EXPECT_EQ(got.kind, SeamHead::Kind::Commit);
  EXPECT_EQ(got.id, id);
  test::TempDir plain;
  EXPECT_EQ(head(plain.path()).kind, SeamHead::Kind::Failed);
}

TEST_F(SeamGitTest, InheritedRepositoryVariablesAreIgnoredAndAPrivateIndexIsUsed) {
  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  test::GitRepo other;
  // Had these reached the child, it would have looked into the other repository and an index that
  // does not exist, and a.txt would not be listed.
  test::ScopedEnv dir("GIT_DIR", (other / ".git").string());
  test::ScopedEnv index("GIT_INDEX_FILE", (home_ / "nowhere").string());
  auto listed = run({.folder = repo.root(), .args = {"ls-files"}});
  ASSERT_TRUE(seam_stdout(listed));
  EXPECT_EQ(std::string(*seam_stdout(listed)), "a.txt\n");
  // Git treats a missing index file as an empty index, so an empty listing proves that the private
  // one was read and not the repository's.
  const fs::path idx = home_ / "private-index";
  auto empty = run({.folder = repo.root(), .args = {"ls-files"}, .private_index = idx});
  ASSERT_TRUE(seam_stdout(empty));
  EXPECT_EQ(std::string(*seam_stdout(empty)), "");
  // stripspace reads standard input until its end, so this run can finish only if the input is
  // written and then closed.
  auto cleaned = run({.folder = repo.root(), .args = {"stripspace"}, .input = "  x  \n\n\n"});
  ASSERT_TRUE(seam_stdout(cleaned));
  EXPECT_EQ(std::string(*seam_stdout(cleaned)), "  x\n");
}

TEST_F(SeamGitTest, OutputPastTheCapIsCutAndFlagged) {
  test::GitRepo repo;
  // The alias runs cat, which returns the input and so goes 1000 bytes past the cap. It still ends
  // with 0: the output is cut, but the child is not ended for it.
  const std::string big(kSeamStreamCap + 1000, 'x');
  auto run_out = run({.folder = repo.root(),
                      .args = {"-c", "alias.big=!cat", "big"},
                      .input = big});
  ASSERT_TRUE(run_out);
  EXPECT_EQ(run_out->exit_code, 0);
  EXPECT_TRUE(run_out->truncated);
  EXPECT_EQ(run_out->stdout_bytes.size(), kSeamStreamCap);
  EXPECT_FALSE(seam_stdout(run_out));
}

TEST_F(SeamGitTest, AHookPastItsLimitIsTimedOutAndLeavesNoProcessBehind) {
  test::GitRepo repo;
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  const fs::path pid_file = home_ / "pid";
  // The shell stays the parent of sleep, so the pid in the file is that of the hook itself.
  std::ofstream(hook) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 60\n";
  fs::permissions(hook, fs::perms::owner_all);
  auto ran = run({.limit = 500ms,
                  .folder = repo.root(),
                  .args = {"hook", "run", "--ignore-missing", "pre-commit"},
                  .hook_mode = true});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), SeamGitError::TimedOut);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // The file starts with the pid, the name in parentheses and the state, so the third word is the
  // state. No file means the process is gone; Z means it has ended and only waits to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  if (stat >> skip >> skip >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST_F(SeamGitTest, HookRunsSeeTheUsersLocaleAndPlumbingTheCLocale) {
  test::GitRepo repo;
  // A hook is the user's own program and keeps the user's locale. Other runs get C, which keeps
  // git's messages untranslated.
  test::ScopedEnv lang("LC_ALL", "en_GB.UTF-8");
  auto hooked = run({.folder = repo.root(),
                     .args = {"-c", "alias.loc=!printf %s \"$LC_ALL\"", "loc"},
                     .hook_mode = true});
  ASSERT_TRUE(seam_stdout(hooked));
  EXPECT_EQ(std::string(*seam_stdout(hooked)), "en_GB.UTF-8");
  auto plain = run({.folder = repo.root(), .args = {"-c", "alias.loc=!printf %s \"$LC_ALL\"", "loc"}});
  ASSERT_TRUE(seam_stdout(plain));
  EXPECT_EQ(std::string(*seam_stdout(plain)), "C");
}

TEST(SeamReaders, NulListAndGitPaths) {
  // The length 7 is given because the text holds NUL bytes, at which a plain C string would end.
  // The empty piece between two NULs is dropped, and the blank in "b c" stays.
  EXPECT_EQ(nul_list(std::string("a\0\0b c\0", 7)), (std::vector<std::string>{"a", "b c"}));
  SeamGitResult rel = SeamGitOutput{.stdout_bytes = ".git/index.lock\n", .exit_code = 0};
  EXPECT_EQ(seam_path_from_output(rel, "/r"), fs::path("/r/.git/index.lock"));
  SeamGitResult abs = SeamGitOutput{.stdout_bytes = "/x/y\n", .exit_code = 0};
  EXPECT_EQ(seam_path_from_output(abs, "/r"), fs::path("/x/y"));
  // A cut output may hold only part of a path, so it gives none, even though this one looks whole.
  SeamGitResult cut = SeamGitOutput{.stdout_bytes = "/x/y\n", .exit_code = 0, .truncated = true};
  EXPECT_FALSE(seam_path_from_output(cut, "/r"));
  SeamGitResult failed = SeamGitOutput{.stdout_bytes = "/x/y\n", .exit_code = 1};
  EXPECT_FALSE(seam_stdout(failed));
}

}  // namespace
}  // namespace qb::git
