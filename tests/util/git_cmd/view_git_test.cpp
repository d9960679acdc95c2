/*
 * Runs the git view call against real repositories and checks which alternative of its outcome
 * comes back: output, no commits, no repository, refused or too large. The tests go through the
 * fixture's view(), which waits for the coroutine on the fixture's runtime and sets the byte cap.
 * Two of them change an environment variable for the length of the test, to see what the call
 * takes from its surroundings.
 */
#include "util/git_cmd/view_git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "util/json/codec.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::git {
namespace {

using namespace std::chrono_literals;
using rt::test::run_within;

using test::ScopedEnv;

class ViewGitTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with an error instead of
  // ending the test process.
  void SetUp() override { process::ignore_sigpipe(); }
  rt::Runtime rt_{2};
  test::GitRepo repo_;

  ViewGitOutcome view(const std::filesystem::path& folder, std::vector<std::string> args,
                      std::size_t cap = 1 << 20) {
    return run_within(rt_, run_view_git(folder, std::move(args), 30s, cap));
  }
};

TEST_F(ViewGitTest, ReadsOutputAndTellsMissingRepositoryAndMissingCommitsApart) {
  // This has to come before the commit below: the same repository gives Output once it has one.
  auto no_commits = view(repo_.root(), {"log", "--oneline"});
  EXPECT_TRUE(std::holds_alternative<view::NoCommits>(no_commits));

  repo_.write("a.txt", "a");
  repo_.commit_all("first commit");
  auto log = view(repo_.root(), {"log", "--format=%s"});
  ASSERT_TRUE(std::holds_alternative<view::Output>(log));
  EXPECT_EQ(std::get<view::Output>(log).bytes, "first commit\n");

  // A folder inside the working tree without a repository of its own.
  std::filesystem::create_directories(repo_ / "sub" / "inner");
  // Git by itself would walk up and find the repository at the root, so this checks that the
  // enclosing one is not used.
  auto inner = view(repo_ / "sub" / "inner", {"log"});
  EXPECT_TRUE(std::holds_alternative<view::NotARepository>(inner));

  auto bad = view(repo_.root(), {"log", "no-such-branch"});
  ASSERT_TRUE(std::holds_alternative<view::Refused>(bad));
  EXPECT_EQ(std::get<view::Refused>(bad).refusal, GitRefusal::git_failed());

  // The whole output is "first commit\n", 13 bytes. With a cap of 5 the outcome keeps the first
  // five, "first".
  auto big = view(repo_.root(), {"log", "--format=%s"}, 5);
  ASSERT_TRUE(std::holds_alternative<view::TooLarge>(big));
  EXPECT_EQ(std::get<view::TooLarge>(big).bytes, "first");
}

TEST_F(ViewGitTest, AnInheritedGitDirHasNoEffect) {
  test::GitRepo other;
  other.write("b.txt", "b");
  other.commit_all("other repository");
  repo_.write("a.txt", "a");
  repo_.commit_all("own repository");
  // Git lets GIT_DIR override the folder it runs in, so a variable that got through would make the
  // log say "other repository".
  ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  auto log = view(repo_.root(), {"log", "--format=%s"});
  ASSERT_TRUE(std::holds_alternative<view::Output>(log));
  EXPECT_EQ(std::get<view::Output>(log).bytes, "own repository\n");
}

TEST_F(ViewGitTest, WithoutGitOnThePathTheRefusalSaysSo) {
  ScopedEnv path("PATH", "/nonexistent-folder");
  auto outcome = view(repo_.root(), {"status"});
  ASSERT_TRUE(std::holds_alternative<view::Refused>(outcome));
  const auto& refusal = std::get<view::Refused>(outcome).refusal;
  EXPECT_EQ(
      json::to_string(refusal),
      R"({"reason":"no-git","sentence":"Git is not installed, or Quillbark cannot find it."})");
}

}  // namespace
}  // namespace qb::git
