#include "util/git_cmd/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/git_repo.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::git {
namespace {

using namespace std::chrono_literals;
using rt::test::run_within;

class GitRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }
  rt::Runtime rt_{2};
  test::GitRepo repo_;

  // A git alias that runs a shell snippet, so git itself is the child.
  process::Command shell_alias(std::string script) {
    return git_command(repo_.root(), {"-c", "alias.snippet=!" + script, "snippet"});
  }
};

TEST_F(GitRunnerTest, ANonZeroExitComesBackAsOutputNotAsAnError) {
  auto out =
      run_within(rt_, run_git(git_command(repo_.root(), {"rev-parse", "--verify", "nope"}), 30s));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, 128u);
  EXPECT_FALSE(out->success());
  EXPECT_TRUE(out->stderr_bytes.contains("fatal")) << out->stderr_bytes;

  auto ok = run_within(rt_, run_git(shell_alias("printf 'a\\nb'; printf err >&2"), 30s));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0u);
  EXPECT_EQ(ok->stdout_bytes, "a\nb");
  EXPECT_EQ(ok->stderr_bytes, "err");
}

// Callers wrap the text in their own sentence ("Quillbark could not run git
// ({})."), so it is the system's own, without a prefix of the runner's.
TEST_F(GitRunnerTest, AGitThatCannotStartAnswersTheSystemsText) {
  auto command = git_command(repo_.root(), {"status"});
  command.program = (repo_ / "no-such-git").string();
  auto out = run_within(rt_, run_git(std::move(command), 30s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST_F(GitRunnerTest, TerminalPromptsAreOffForEveryRun) {
  auto out = run_within(rt_, run_git(shell_alias("printf %s \"$GIT_TERMINAL_PROMPT\""), 30s));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "0");
}

TEST_F(GitRunnerTest, OverTheLimitTheWholeGroupEndsWithTheLimitText) {
  auto pid_file = repo_ / "sleeper.pid";
  auto command = shell_alias("echo $$ > sleeper.pid; exec sleep 30");
  auto out = run_within(rt_, run_git(std::move(command), 1500ms));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "git subprocess exceeded 1s and was terminated");

  std::ifstream file(pid_file);
  pid_t sleeper = 0;
  file >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; }));
}

TEST_F(GitRunnerTest, CappedRunKeepsExactlyTheCapAndEndsAChildThatGoesPast) {
  auto exact =
      run_within(rt_, run_git_capped(shell_alias("head -c 5000 /dev/zero"), 30s, 5000, 4096));
  ASSERT_TRUE(std::holds_alternative<capped::Completed>(exact));
  EXPECT_EQ(std::get<capped::Completed>(exact).output.stdout_bytes.size(), 5000u);

  auto over =
      run_within(rt_, run_git_capped(shell_alias("head -c 5001 /dev/zero"), 30s, 5000, 4096));
  ASSERT_TRUE(std::holds_alternative<capped::TooLarge>(over));
  EXPECT_EQ(std::get<capped::TooLarge>(over).bytes.size(), 5000u);

  // A child that would write forever is ended, not waited for.
  auto endless = run_within(rt_, run_git_capped(shell_alias("yes"), 30s, 100000, 4096));
  ASSERT_TRUE(std::holds_alternative<capped::TooLarge>(endless));
  EXPECT_EQ(std::get<capped::TooLarge>(endless).bytes.size(), 100000u);
}

TEST_F(GitRunnerTest, CappedRunDropsStandardErrorPastItsCapAndCompletes) {
  auto run = run_within(
      rt_, run_git_capped(shell_alias("head -c 10000 /dev/zero >&2; printf done; exit 3"), 30s,
                          1000, 4096));
  ASSERT_TRUE(std::holds_alternative<capped::Completed>(run));
  const auto& output = std::get<capped::Completed>(run).output;
  EXPECT_EQ(output.status, 3u);
  EXPECT_EQ(output.stdout_bytes, "done");
  EXPECT_EQ(output.stderr_bytes.size(), 4096u);
}

TEST_F(GitRunnerTest, CappedRunTimesOut) {
  auto run = run_within(rt_, run_git_capped(shell_alias("exec sleep 30"), 1s, 1000, 4096));
  EXPECT_TRUE(std::holds_alternative<capped::TimedOut>(run));
}

TEST(GitRunnerText, FirstLineTrimmed) {
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"", ""},         {"  abc123 \r\nsecond\n", "abc123"}, {"\nsecond", ""},
      {"main", "main"}, {"caf\xff\n", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_trimmed(c.bytes), c.expected) << c.bytes;
}

TEST(GitRunnerEnv, ScrubRemovesTheRepositorySelectorsAndFencesDiscoveryAtTheParent) {
  process::Command command = git_command("/work/games/one", {"status"});
  set_env(command, "GIT_DIR", "/elsewhere/.git");
  scrub_git_env(command, "/work/games/one");
  std::vector<std::string> removed;
  std::string ceiling;
  for (const auto& [name, value] : command.env) {
    if (!value) removed.push_back(name);
    if (name == "GIT_CEILING_DIRECTORIES" && value) ceiling = *value;
  }
  EXPECT_EQ(removed.size(), 10u);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "GIT_DIR"), removed.end());
  EXPECT_EQ(ceiling, "/work/games");
}

}  // namespace
}  // namespace qb::git
