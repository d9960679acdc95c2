#include "gsd/kit/child_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "gsd/router/capped_run.h"
#include "kit_env.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util/process/job.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

process::Command sh(std::string script) {
  return process::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(GsdChildRun, KeepsTheLastBytesOfEachStreamAndTheExitCode) {
  rt::Runtime runtime(2);
  auto run =
      run_with_timeout(sh("i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; "
                          "printf 'to err' >&2; exit 7"),
                       20);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->stdout_tail.size(), kOutputTailBytes);
  std::string expected;
  for (int i = 590; i < 1000; ++i) expected += fmt::format("{:09d}\n", i);
  // 10,000 bytes written: the tail starts 4,096 bytes from the end.
  EXPECT_EQ(run->stdout_tail, expected.substr(expected.size() - kOutputTailBytes));
  EXPECT_EQ(run->stderr_tail, "to err");
  EXPECT_EQ(run->exit_code, 7);

  auto quiet = run_with_timeout(sh("exit 0"), 20);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stdout_tail, "");
  EXPECT_EQ(quiet->exit_code, 0);

  // A character cut in half at the front of the tail is replaced.
  auto cut = run_with_timeout(sh("printf '\\303\\251'; head -c 4095 /dev/zero | tr '\\0' a"), 20);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stdout_tail, "\xEF\xBF\xBD" + std::string(4095, 'a'));

  auto killed = run_with_timeout(sh("kill -KILL $$"), 20);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(exit_code_text(killed->exit_code), "None");

  auto missing = run_with_timeout(process::Command{.program = "/nonexistent/node"}, 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot start the process: "))
      << missing.error().message();
}

TEST(GsdChildRun, OverTheLimitTheWholeGroupIsStopped) {
  rt::Runtime runtime(2);
  qb::test::TempDir dir;
  const fs::path pid_file = dir / "pid";
  auto run = run_with_timeout(
      sh("echo $$ > '" + pid_file.string() + "'; sleep 60 & sleep 60; echo never"), 1);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "the process timed out and was stopped");
  const pid_t group = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(process::count_group_processes(group), 0);
}

// A login shell's profile may leave a background job holding the output: once
// the child itself has exited, its output is the answer and what it left
// behind is ended, rather than the whole limit waited out.
TEST(GsdChildRun, AChildThatExitedAnswersThoughItsLeftoverHoldsTheOutput) {
  rt::Runtime runtime(2);
  qb::test::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  auto run = run_with_timeout(
      sh("echo $$ > '" + pid_file.string() + "'; sleep 60 & echo /usr/local/bin:/usr/bin"), 10);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->stdout_tail, "/usr/local/bin:/usr/bin\n");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t group = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(qb::test::eventually([&] { return process::count_group_processes(group) == 0; }))
      << "the leftover job is ended with its child";
}

// A live process (a zombie waiting for its parent counts as gone).
bool alive(pid_t pid) {
  std::string stat;
  try {
    stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  } catch (const std::exception&) {
    return false;
  }
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// A child that starts a process in a session of its own (out of the child's
// process group) and writes that process's number into a pipe once it runs.
process::Command leaves_its_group(const fs::path& fifo) {
  return sh("setsid sh -c 'echo $$ > \"" + fifo.string() + "\"; exec sleep 300' & sleep 300");
}

// Reads the first number written into the pipe; blocks until one is.
pid_t read_number(int fd) {
  std::string text;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? 0 : std::stoi(text);
}

// However the run ends early, what the child started is gone when it returns,
// even a process that left the child's process group.
TEST(GsdChildRun, EndsWhatTheChildStartedOutsideItsGroup) {
  rt::Runtime runtime(2);
  struct Case {
    std::string name;
    std::uint32_t limit_seconds;
    bool cancel;
    ErrorKind want;
  };
  const std::vector<Case> cases{
      {"timed out", 1, false, ErrorKind::Timeout},
      {"cancelled", 60, true, ErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    qb::test::TempDir dir;
    const fs::path fifo = dir / "escaped";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so that neither side's open waits.
    const int pipe = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    auto token = std::make_shared<rt::CancelToken>();
    pid_t escaped = 0;
    std::thread watcher([&] {
      escaped = read_number(pipe);
      if (c.cancel) token->cancel();
    });
    auto run = run_bounded_child(leaves_its_group(fifo),
                                 ChildLimits{.limit_seconds = c.limit_seconds, .cancel = token});
    // Wakes the watcher should the escaped process have died before it wrote.
    (void)!::write(pipe, "0\n", 2);
    watcher.join();
    ::close(pipe);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().kind(), c.want) << c.name;
    ASSERT_GT(escaped, 0) << c.name;
    EXPECT_FALSE(alive(escaped)) << c.name << ": the process that called setsid survived";
  }
}

// The router's answer is everything the child's family wrote: reading goes on
// after the child itself exited. A command with no program is a start failure.
TEST(GsdRouterRun, ReadsTheAnswerToItsEndAndTellsANoProgramStart) {
  rt::Runtime runtime(2);
  process::Command late{.program = "/bin/sh", .args = {"-c", "(sleep 1; echo answer) & exit 0"}};
  auto run = run_capped_child(std::move(late), 10, 65536, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "answer\n");
  auto none = run_capped_child(process::Command{}, 10, 65536, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CappedRunFailure::Kind::Start);
}

// Reading the login shell's PATH leaves alone what the user's profile starts
// (an agent, a daemon): those are the user's, not the run's.
TEST(GsdChildRun, ReadingTheLoginPathLeavesWhatTheProfileStarted) {
  rt::Runtime runtime(2);
  qb::test::TempDir dir;
  const fs::path pidfile = dir / "daemon.pid";
  const fs::path shell = dir / "shell";
  // The daemon has left the shell's group before the shell goes on.
  std::ofstream(shell) << "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '"
                       << pidfile.string() << "' </dev/null >/dev/null 2>&1 &\nwhile [ ! -s '"
                       << pidfile.string() << "' ]; do :; done\nexec /bin/sh -c \"$2\"\n";
  fs::permissions(shell, fs::perms::owner_all);
  const platform::EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "SHELL") return shell.string();
    if (name == "PATH") return std::string("/usr/bin:/bin");
    return std::nullopt;
  };
  EXPECT_TRUE(read_fresh_path(env));
  std::ifstream in(pidfile);
  pid_t daemon = 0;
  in >> daemon;
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(alive(daemon));
  ::kill(daemon, SIGKILL);
}

class GsdInstallerRun : public ::testing::Test {
 protected:
  // A stand-in for Node that records its arguments and working folder.
  fs::path recording_node() {
    fs::path node = env.root() / "bin/node";
    test::write_file(node,
                     "#!/bin/sh\npwd > '" + (env.root() / "cwd").string() +
                         "'\nfor a; do echo \"$a\"; done > '" + (env.root() / "argv").string() +
                         "'\necho \"$PATH\" > '" + (env.root() / "path").string() +
                         "'\nexit ${NODE_EXIT:-0}\n",
                     true);
    return node;
  }
  test::KitEnv env;
};

TEST_F(GsdInstallerRun, RunsTheScriptWithItsArgumentsInThePackageFolder) {
  const fs::path node = recording_node();
  const fs::path package = test::fixture_kit();
  ChildPathSources sources{platform::process_env_reader(), env.managed_node_dir()};
  env.set_login_path("/opt/login/bin");

  ASSERT_TRUE(
      run_kit_installer(node, package, {"--codex", "--global"}, env.root() / "cfg", sources, 30));
  EXPECT_EQ(test::read_file(env.root() / "argv"), (package / "bin/install.js").string() +
                                                      "\n--codex\n--global\n--config-dir\n" +
                                                      (env.root() / "cfg").string() + "\n");
  EXPECT_EQ(test::read_file(env.root() / "cwd"), fs::canonical(package).string() + "\n");

  ASSERT_TRUE(run_kit_installer(node, package, {"--claude", "--global", "--uninstall"},
                                std::nullopt, sources, 30));
  EXPECT_EQ(test::read_file(env.root() / "argv"),
            (package / "bin/install.js").string() + "\n--claude\n--global\n--uninstall\n");
  EXPECT_TRUE(test::read_file(env.root() / "path").ends_with(":/opt/login/bin\n"));

  qb::test::ScopedEnv exits("NODE_EXIT", "3");
  qb::test::LogCapture log("info");
  auto failed =
      run_kit_installer(node, package, {"--claude", "--global"}, std::nullopt, sources, 30);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the installer exited with status 3");
  EXPECT_NE(log.text().find("gsd install: installer exited with 3; stderr tail: "),
            std::string::npos);
}

TEST_F(GsdInstallerRun, APackageWithoutItsInstallerStartsNothing) {
  const fs::path node = recording_node();
  ChildPathSources sources{platform::process_env_reader(), std::nullopt};
  fs::create_directories(env.root() / "empty-package/bin");
  fs::create_directories(env.root() / "folder-package/bin/install.js");
  for (const char* package : {"empty-package", "folder-package"}) {
    auto run = run_kit_installer(node, env.root() / package, {"--claude", "--global"}, std::nullopt,
                                 sources, 30);
    ASSERT_FALSE(run) << package;
    EXPECT_EQ(run.error().message(), "the package has no bin/install.js");
  }
  EXPECT_FALSE(fs::exists(env.root() / "argv"));
}

TEST_F(GsdInstallerRun, TheFixtureKitsKnobsReachTheRun) {
  QB_REQUIRE_ANY_NODE(node);
  qb::test::ScopedEnv exit_code("GSD_FIXTURE_EXIT", "3");
  qb::test::ScopedEnv text("GSD_FIXTURE_STDERR", "  the kit broke here \n");
  qb::test::LogCapture log("info");
  auto run = test::install_fixture(node, env.home() / ".claude");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "the installer exited with status 3");
  EXPECT_NE(
      log.text().find("gsd install: installer exited with 3; stderr tail: the kit broke here"),
      std::string::npos);
}

TEST(GsdChildPath, TheFreshPathComesFromTheLoginShellWithTheManagedNodeInFront) {
  test::KitEnv env;
  const fs::path node_bin = env.managed_node_dir() / "bin";
  const auto with_path = [](std::optional<std::string> path) {
    return [path](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      if (name == "SHELL") return env::get("SHELL");
      return std::nullopt;
    };
  };
  ChildPathSources sources{with_path("/usr/bin:/bin"), env.managed_node_dir()};

  env.set_login_path("/usr/local/bin:/usr/bin:relative:/home/u/.npm/bin");
  EXPECT_EQ(read_fresh_path(sources.env), "/usr/bin:/bin:/usr/local/bin:/home/u/.npm/bin");
  EXPECT_EQ(refreshed_path_env(sources), "/usr/bin:/bin:/usr/local/bin:/home/u/.npm/bin");

  fs::create_directories(node_bin);
  EXPECT_EQ(refreshed_path_env(sources),
            node_bin.string() + ":/usr/bin:/bin:/usr/local/bin:/home/u/.npm/bin");

  // No login shell answer: this process's PATH is the base.
  env.set_login_path(std::nullopt);
  EXPECT_EQ(read_fresh_path(sources.env), std::nullopt);
  EXPECT_EQ(refreshed_path_env(sources), node_bin.string() + ":/usr/bin:/bin");

  ChildPathSources bare{with_path(std::nullopt), env.managed_node_dir()};
  EXPECT_EQ(refreshed_path_env(bare), node_bin.string());
  fs::remove_all(node_bin);
  EXPECT_EQ(refreshed_path_env(bare), std::nullopt);
}

}  // namespace
}  // namespace qb::gsd
