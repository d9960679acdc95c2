/*
 * Runs real git children through the runner and checks what comes back: exit status and both
 * streams, the system's text when git cannot start, the time limit and the byte caps. Many of the
 * children are shell snippets wrapped in a git alias, so a test picks the output, exit code and
 * running time. The two plain tests check text trimming and environment edits without starting a
 * process. The parameterised suite plants settings that name a program, then uses one marker file
 * to tell whether that program ran, first under a bare git command and then under the studio's
 * own.
 */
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
  // A write to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
  // Ignored, the write fails with EPIPE instead, so a child that ends early does not take the test
  // binary with it.
  void SetUp() override { process::ignore_sigpipe(); }
  rt::Runtime rt_{2};
  test::GitRepo repo_;

  // A git alias that runs a shell snippet, so git itself is the child.
  process::Command shell_alias(std::string script) {
    // Git hands an alias value that starts with "!" to a shell, so redirections and quoting work
    // in the snippet. The -c option sets the alias for this run and leaves the repository's config
    // alone.
    return git_command(repo_.root(), {"-c", "alias.snippet=!" + script, "snippet"});
  }
};

TEST_F(GitRunnerTest, ANonZeroExitComesBackAsOutputNotAsAnError) {
  auto out =
      run_within(rt_, run_git(git_command(repo_.root(), {"rev-parse", "--verify", "nope"}), 30s));
  ASSERT_TRUE(out) << out.error().message();
  // 128 is git's status for a fatal error, here because "nope" names no object. Git did start and
  // end, so the result still holds a value and the caller has to look at the status.
  EXPECT_EQ(out->status, 128u);
  EXPECT_FALSE(out->success());
  EXPECT_TRUE(out->stderr_bytes.contains("fatal")) << out->stderr_bytes;

  // The text on standard output has no final newline, so an exact match also shows that the runner
  // neither adds nor trims one.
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
  // A program name with a slash is not looked up in PATH, so starting it fails with ENOENT, the
  // error 2 of the expected text.
  command.program = (repo_ / "no-such-git").string();
  auto out = run_within(rt_, run_git(std::move(command), 30s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST_F(GitRunnerTest, TerminalPromptsAreOffForEveryRun) {
  // With the value 0 git fails where it would otherwise ask for credentials on a terminal, so a
  // run does not sit at a prompt until its limit.
  auto out = run_within(rt_, run_git(shell_alias("printf %s \"$GIT_TERMINAL_PROMPT\""), 30s));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "0");
}

TEST_F(GitRunnerTest, OverTheLimitTheWholeGroupEndsWithTheLimitText) {
  auto pid_file = repo_ / "sleeper.pid";
  // The shell writes its own pid, then exec turns it into sleep under that same pid. It is a child
  // of git, not of the runner, so ending git alone would leave it running. Git starts shell
  // aliases in the top folder of the repository, which is where the relative file name lands.
  auto command = shell_alias("echo $$ > sleeper.pid; exec sleep 30");
  auto out = run_within(rt_, run_git(std::move(command), 1500ms));
  ASSERT_FALSE(out);
  // The text gives whole seconds and cuts the rest: 1500ms reads as 1s.
  EXPECT_EQ(out.error().message(), "git subprocess exceeded 1s and was terminated");

  std::ifstream file(pid_file);
  pid_t sleeper = 0;
  file >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A killed process keeps its pid
  // until it is reaped, hence the polling for ESRCH.
  EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; }));
}

TEST_F(GitRunnerTest, CappedRunKeepsExactlyTheCapAndEndsAChildThatGoesPast) {
  // 5000 is the cap for standard output and 4096 the one for standard error. Output that just
  // fills the cap still counts as completed.
  auto exact =
      run_within(rt_, run_git_capped(shell_alias("head -c 5000 /dev/zero"), 30s, 5000, 4096));
  ASSERT_TRUE(std::holds_alternative<capped::Completed>(exact));
  EXPECT_EQ(std::get<capped::Completed>(exact).output.stdout_bytes.size(), 5000u);

  // Byte 5001 changes the outcome but is not kept: the result holds the first 5000.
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
  // Standard error past its cap is cut without ending the run, unlike standard output. "done" and
  // status 3 come after the 10000 bytes, so they show that the child ran on to its end. A non-zero
  // status is still Completed.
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
  // The cut at the first newline comes before the trim, so "\nsecond" gives an empty text, not
  // "second". The byte ff is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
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
  std::string count;
  // An entry without a value marks a variable for removal. GIT_DIR was set just above, so finding
  // it among the removed names shows that scrubbing overrides an earlier value.
  for (const auto& [name, value] : command.env) {
    if (!value) removed.push_back(name);
    if (name == "GIT_CEILING_DIRECTORIES" && value) ceiling = *value;
    if (name == "GIT_CONFIG_COUNT" && value) count = *value;
  }
  // The exact count pins the list: a variable added to or dropped from the scrubbing has to change
  // this number too.
  EXPECT_EQ(removed.size(), 9u);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "GIT_DIR"), removed.end());
  EXPECT_NE(std::find(removed.begin(), removed.end(), "GIT_CONFIG_PARAMETERS"), removed.end());
  // Git does not climb into a listed ceiling while it looks for a repository. From /work/games/one
  // the search stops below /work/games, so a repository further up is not picked up.
  EXPECT_EQ(ceiling, "/work/games");
  EXPECT_EQ(count, "10") << "the inherited settings go, the safe ones stay";
}

}  // namespace
}  // namespace qb::git

namespace qb::git {
namespace {

// A repository is outside input: a setting planted in it (or in the machine's
// configuration) that names a program must not run that program through any
// of the studio's git runs. Each case first proves its plant fires for a
// plain git run.
struct Plant {
  // Shown in failure messages and turned into the test's name, so it has to stay unique once other
  // characters become underscores.
  const char* name;
  // Config to set in the repository: key, then the value (a program).
  std::vector<std::pair<std::string, std::string>> settings;
  // The same arguments serve the bare run and both studio runs.
  std::vector<std::string> args;
  // The settings go into a file named by GIT_CONFIG_SYSTEM instead of the repository's config.
  bool machine_wide = false;
  // HEAD is a commit carrying a signature, for the settings that verify one.
  bool signed_head = false;
};

class PlantedSettingsTest : public ::testing::TestWithParam<Plant> {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }

  // A program that leaves a mark when it runs, then fails.
  std::string marker_program(const std::string& name) {
    auto path = repo_.root().parent_path() / (name + ".sh");
    // The mark is made before the failing exit, so the file tells whether the program ran,
    // whatever git makes of the failure.
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (repo_.root().parent_path() / "ran").string()
                        << "'\nexit 1\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  bool ran() const { return std::filesystem::exists(repo_.root().parent_path() / "ran"); }

  rt::Runtime rt_{2};
  test::GitRepo repo_;
};

TEST_P(PlantedSettingsTest, NoPlantedProgramRuns) {
  const Plant& plant = GetParam();
  if (plant.signed_head) {
    const std::string tree = repo_.git({"write-tree"});
    auto body = repo_.root().parent_path() / "signed-commit";
    // Written by hand, since a real signature would need a key. The signature only has to be
    // present for git to call the verifying program. Lines that start with a blank continue the
    // gpgsig header, and the first empty line ends the headers.
    std::ofstream(body) << "tree " << tree
                        << "\nauthor A <a@x> 0 +0000\ncommitter A <a@x> 0 +0000\n"
                           "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n"
                           " -----END PGP SIGNATURE-----\n\nsigned\n";
    repo_.git(
        {"update-ref", "HEAD", repo_.git({"hash-object", "-t", "commit", "-w", body.string()})});
  }
  // Hooks planted where git looks by default, too.
  auto hooks = repo_.root().parent_path() / "hooks";
  std::filesystem::create_directories(hooks);
  for (auto name : {"pre-commit", "commit-msg", "post-commit", "post-checkout"}) {
    auto path = repo_ / ".git/hooks" / name;
    // copy_file carries the permissions along, so both copies stay executable; git skips a hook
    // that is not.
    std::filesystem::copy_file(marker_program(name), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(path, hooks / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  auto machine = repo_.root().parent_path() / "machine.gitconfig";
  std::ofstream config(machine);
  // HOOKS and MARK stand for paths that exist only once the fixture has its folder, so they are
  // filled in here, on a copy of each pair.
  for (auto [key, value] : plant.settings) {
    if (value == "HOOKS") value = hooks.string();
    if (value == "MARK") value = marker_program("program");
    if (plant.machine_wide)
      config << "[" << key.substr(0, key.find('.')) << "]\n\t" << key.substr(key.find('.') + 1)
             << " = " << value << "\n";
    else
      repo_.git({"config", key, value});
  }
  // Closing flushes the settings to disk before a git child reads them.
  config.close();
  auto with_machine = [&](process::Command command) {
    // Added after git_command and scrub_git_env have done their work, so the planted file reaches
    // the child in all three runs.
    if (plant.machine_wide) set_env(command, "GIT_CONFIG_SYSTEM", machine.string());
    return command;
  };

  // Built without git_command, so it carries none of the settings that function adds.
  process::Command plain{.program = "git", .args = plant.args, .cwd = repo_.root()};
  (void)run_within(rt_, run_git(with_machine(std::move(plain)), 30s));
  ASSERT_TRUE(ran()) << plant.name << ": the plant does not fire for a plain git run";
  // A mark left over from the bare run would fail the checks below.
  std::filesystem::remove(repo_.root().parent_path() / "ran");

  (void)run_within(rt_, run_git(with_machine(git_command(repo_.root(), plant.args)), 30s));
  EXPECT_FALSE(ran()) << plant.name;

  auto scrubbed = git_command(repo_.root(), plant.args);
  scrub_git_env(scrubbed, repo_.root());
  (void)run_within(rt_, run_git(with_machine(std::move(scrubbed)), 30s));
  EXPECT_FALSE(ran()) << plant.name << " after scrub_git_env";
}

// The braces follow the member order, so the closing "false, true" of the signature check means
// not machine-wide, but with a signed HEAD.
INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedSettingsTest,
    ::testing::Values(
        Plant{"default hooks folder", {}, {"commit", "--allow-empty", "-m", "x"}},
        Plant{"hooks path", {{"core.hooksPath", "HOOKS"}}, {"commit", "--allow-empty", "-m", "x"}},
        Plant{"file-system monitor", {{"core.fsmonitor", "MARK"}}, {"status"}},
        Plant{"ssh command",
              {{"core.sshCommand", "MARK"}},
              {"ls-remote", "ssh://example.invalid/game.git"}},
        Plant{"editor", {{"core.editor", "MARK"}}, {"commit", "--allow-empty"}},
        Plant{"signing program",
              {{"commit.gpgSign", "true"}, {"gpg.program", "MARK"}},
              {"commit", "--allow-empty", "-m", "x"}},
        Plant{"signature check",
              {{"log.showSignature", "true"}, {"gpg.program", "MARK"}},
              {"log", "-1"},
              false,
              true},
        Plant{"machine-wide hooks path",
              {{"core.hooksPath", "HOOKS"}},
              {"commit", "--allow-empty", "-m", "x"},
              true}),
    [](const auto& info) {
      std::string name = info.param.name;
      // Test names may hold only letters, digits and underscores: "ssh command" becomes
      // "ssh_command". The cast is needed because isalnum is undefined for negative values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace qb::git
