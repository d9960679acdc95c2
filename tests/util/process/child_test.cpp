/*
 * Runs real programs, mostly short `sh` scripts, and checks their output, exit status, error
 * messages and the processes they leave behind. Child::spawn gives a handle whose streams are
 * taken, read through a LineReader and then waited on, while run_to_completion does the whole run
 * in one call under a time limit, stream caps and a cancel token. run_within turns either
 * coroutine into a plain result for the test. Environment, PATH and resource limits belong to the
 * whole process, so tests that change them set them back for those that follow.
 */
#include "util/process/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/net/open_files.h"
#include "util/process/job.h"
#include "util/process/line_reader.h"
#include "util/rt/cancel_token.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::process {
namespace {

using namespace std::chrono_literals;
using rt::Task;
using rt::test::run_within;

class ChildTest : public ::testing::Test {
 protected:
  // Without this, writing to a child that has closed its input could end the whole test program by
  // SIGPIPE.
  void SetUp() override { ignore_sigpipe(); }
  rt::Runtime rt_{2};
};

// Error messages of such a run name `sh`, the program, and not the script.
Command shell(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

using test::eventually;

struct Streams {
  std::vector<std::string> out, err;
  ExitStatus status;
};

// Takes the reader by value, so the coroutine's own frame keeps it alive across each suspension.
// next() gives nothing at the end of the stream, which ends the loop.
Task<std::vector<std::string>> lines_from(LineReader reader) {
  std::vector<std::string> lines;
  while (auto line = co_await reader.next()) lines.push_back(std::move(*line));
  co_return lines;
}

Task<Streams> read_both_then_wait(Child child) {
  using namespace boost::asio::experimental::awaitable_operators;
  Streams s;
  // Both streams are drained at the same time. Read one after the other, a child that fills the
  // second pipe would block and never close the first.
  std::tie(s.out, s.err) = co_await (lines_from(LineReader(child.take_stdout())) &&
                                     lines_from(LineReader(child.take_stderr())));
  // Waited for only after both streams have ended, so no output is lost and the child cannot be
  // stuck on a full pipe.
  s.status = co_await child.wait();
  co_return s;
}

TEST_F(ChildTest, ReadsBothStreamsLineByLineAndReportsTheExitCode) {
  // `printf tail` writes no newline: the last piece still has to come out as a line.
  auto child = Child::spawn(shell("echo out; echo err >&2; printf tail; exit 3"));
  ASSERT_TRUE(child) << child.error().message();
  auto s = run_within(rt_, read_both_then_wait(std::move(*child)));
  EXPECT_EQ(s.out, (std::vector<std::string>{"out", "tail"}));
  EXPECT_EQ(s.err, (std::vector<std::string>{"err"}));
  EXPECT_EQ(s.status.code, 3);
  EXPECT_FALSE(s.status.success());
}

// A child starts from the environment this process started with (as the
// tests' overrides change it), plus its own changes; a setenv made while the
// program runs reaches neither the program's code nor its children.
TEST_F(ChildTest, RunsWithTheGivenFolderAndTheStartUpEnvironmentPlusItsOwn) {
  test::TempDir dir;
  test::ScopedEnv kept("QB_CHILD_TEST_KEPT", "kept");
  test::ScopedEnv dropped("QB_CHILD_TEST_DROP", "1");
  test::ScopedEnv replaced("QB_CHILD_TEST_SET", "inherited");
  ::setenv("QB_CHILD_TEST_LIVE", "live", 1);
  // ${NAME-unset} prints "unset" only for a variable that is absent, not for an empty one. The
  // final grep counts the entries for the replaced variable: 1 means that the inherited value was
  // overwritten, not joined by a second entry.
  Command command = shell(
      "pwd; echo \"$QB_CHILD_TEST_SET\"; echo \"${QB_CHILD_TEST_DROP-unset}\"; "
      "echo \"$QB_CHILD_TEST_KEPT\"; echo \"${QB_CHILD_TEST_LIVE-unset}\"; "
      "env | grep -c '^QB_CHILD_TEST_SET='");
  command.cwd = dir.path();
  // A value replaces the inherited one; nullopt takes the variable away from the child.
  command.env = {{"QB_CHILD_TEST_SET", "value"}, {"QB_CHILD_TEST_DROP", std::nullopt}};
  auto output = run_within(rt_, run_to_completion(command, {.limit = 5s}));
  ::unsetenv("QB_CHILD_TEST_LIVE");
  // The live variable is removed before this line, since a failed ASSERT_ leaves the function at
  // once.
  ASSERT_TRUE(output) << output.error().message();
  // `pwd` prints the resolved path, which differs from dir.path() when the temporary folder is
  // reached through a symbolic link.
  auto canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(output->out, canonical + "\nvalue\nunset\nkept\nunset\n1\n");
  EXPECT_TRUE(output->status.success());
}

// A bare name is looked up on the PATH the process started with, as the
// tests' overrides change it, not on the live one.
TEST_F(ChildTest, FindsABareNameOnTheStartUpPath) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work/rel");
  auto script = [](const std::filesystem::path& path, std::string_view text, bool executable) {
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho " << text << "\n";
    std::filesystem::permissions(
        path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  };
  script(dir / "bin/qb-found", "first", true);
  script(dir / "work/rel/qb-found", "relative", true);
  script(dir / "work/rel/qb-relative", "relative", true);
  script(dir / "bin/qb-locked", "locked", false);
  const std::string bin = (dir / "bin").string();
  // The live PATH would find none of them.
  struct LivePath {
    std::string saved = std::getenv("PATH");
    // Runs on every way out of the test, a failed ASSERT_ included, so later tests find their
    // programs again.
    ~LivePath() { ::setenv("PATH", saved.c_str(), 1); }
  } live;
  ::setenv("PATH", "/nonexistent", 1);
  struct Case {
    std::string path, program;
    std::optional<std::string> out;  // none: the start fails with `error`
    std::string error;
  };
  // Entries are tried from left to right and a missing folder is passed over. The relative entry
  // "rel" is taken from the child's folder, dir/work, not from this process's own. A file that
  // exists but may not be executed is told apart from a missing one, and `sh` is not found when
  // its folder is not listed.
  const std::vector<Case> cases = {
      {bin + ":/usr/bin:/bin", "qb-found", "first\n", ""},
      {"/nonexistent:rel:" + bin, "qb-found", "relative\n", ""},
      {"rel", "qb-relative", "relative\n", ""},
      {bin, "qb-missing", std::nullopt, "Could not start qb-missing: the program was not found."},
      {bin, "qb-locked", std::nullopt, "Could not start qb-locked: Permission denied."},
      {bin, "sh", std::nullopt, "Could not start sh: the program was not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.program);
    // Lives for one turn of the loop, so each case's PATH is undone before the next is set.
    test::ScopedEnv path("PATH", c.path);
    Command command{.program = c.program, .cwd = dir / "work"};
    auto output = run_within(rt_, run_to_completion(command, {.limit = 5s}));
    if (c.out) {
      ASSERT_TRUE(output) << output.error().message();
      EXPECT_EQ(output->out, *c.out);
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().message(), c.error);
    }
  }
}

TEST_F(ChildTest, FeedsInputWhileDrainingOutput) {
  // Larger than any pipe buffer both ways: only concurrent draining finishes.
  std::string input(4 * 1024 * 1024, 'q');
  // `cat` ends only when its input is closed, so a run that finishes also shows that the input was
  // closed after its last byte.
  auto output =
      run_within(rt_, run_to_completion(Command{.program = "cat"}, {.limit = 10s, .input = input}));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out.size(), input.size());
  EXPECT_TRUE(output->status.success());
}

TEST_F(ChildTest, ChildrenGetTheDefaultSigpipeBack) {
  // With SIGPIPE inherited as ignored, `yes` would complain about a broken pipe.
  auto output = run_within(rt_, run_to_completion(shell("yes | head -n 1"), {.limit = 5s}));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out, "y\n");
  EXPECT_EQ(output->err, "");
}

// This process raises its soft limit on open files for its connections; a
// program it starts gets the limit this process was started with.
TEST_F(ChildTest, ChildrenGetTheOpenFileLimitThisProcessStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 256u);
  // 256 plays the part of the limit the process was started with. It has to be in place before the
  // raise below, as the child is expected to get 256 back and not the raised value.
  const rlimit started{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  ASSERT_TRUE(net::raise_open_file_limit());
  auto output = run_within(rt_, run_to_completion(shell("ulimit -Sn; ulimit -Hn"), {.limit = 5s}));
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out, fmt::format("256\n{}\n", before.rlim_max));
  EXPECT_TRUE(output->status.success());
}

TEST_F(ChildTest, AMissingProgramIsAClearError) {
  auto child = Child::spawn(Command{.program = "qb-no-such-program-here"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(),
            "Could not start qb-no-such-program-here: the program was not found.");
}

// Takes the reader by reference, so the caller must keep it until the coroutine has finished. A
// stream that ends without a line gives -1, which the caller's check on the pid catches.
Task<pid_t> first_line_as_pid(LineReader& out) {
  auto line = co_await out.next();
  co_return line ? static_cast<pid_t>(std::stol(*line)) : -1;
}

// Gives nothing when the child is still running after 100 ms. The child can be waited on again
// afterwards.
Task<std::optional<ExitStatus>> wait_briefly(Child& child) {
  co_return co_await rt::with_timeout(child.wait(), 100ms);
}

TEST_F(ChildTest, ATimedOutWaitEndsTheWholeGroupGrandchildrenToo) {
  // The shell starts a sleeper, prints its pid and waits, so the group holds two processes.
  auto spawned = Child::spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(spawned);
  Child child = std::move(*spawned);
  LineReader out(child.take_stdout());
  // Reading the pid also makes sure that the grandchild exists before its group is looked at.
  pid_t grandchild = run_within(rt_, first_line_as_pid(out));
  ASSERT_GT(grandchild, 0);
  pid_t pgid = child.job().pgid();
  // The child leads a process group of its own, which lets one signal reach everything it started
  // without touching the test program.
  EXPECT_EQ(pgid, child.pid());
  EXPECT_EQ(::getpgid(grandchild), pgid);
  EXPECT_EQ(count_group_processes(pgid), 2);

  EXPECT_FALSE(run_within(rt_, wait_briefly(child)).has_value());
  child.kill();
  auto status = run_within(rt_, child.wait());
  EXPECT_EQ(status.signal, SIGTERM);
  // The sleeper is not this process's child, so it disappears only once whoever inherits it has
  // collected it; hence the repeated look.
  EXPECT_TRUE(eventually([&] { return count_group_processes(pgid) == 0; }));
  // Signal 0 sends nothing and only asks whether the process exists; ESRCH says that it is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) == -1 && errno == ESRCH; }));
}

TEST_F(ChildTest, RunToCompletionKillsTheGroupWhenOverTheLimit) {
  auto started = std::chrono::steady_clock::now();
  // Both sleepers inherit the output pipes. If only the shell were ended, a sleeper left over
  // would hold them open for 30 s, far beyond the 4 s allowed below.
  auto output = run_within(rt_, run_to_completion(shell("sleep 30 & sleep 30"), {.limit = 200ms}));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(output.error().message(), "sh exceeded 0.2s and was terminated.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(ChildTest, EachStreamKeepsWhatItsCapSays) {
  // 10,000 bytes on each stream: 0000 0001 ... 1999, five bytes each.
  const Command both =
      shell("i=0; while [ $i -lt 2000 ]; do printf '%04d ' $i; i=$((i+1)); done | tee /dev/stderr");
  std::string all;
  for (int i = 0; i < 2000; ++i) all += fmt::format("{:04d} ", i);
  struct Case {
    StreamCap cap;
    std::string out;
    bool truncated;
  };
  // Caps cut at a byte, not at a number. The first 4096 bytes are 819 whole groups and the "0" of
  // the next; the last 4096 start at 5904 = 1180 * 5 + 4, the space after 1180. A cap equal to the
  // length, 10000, neither cuts nor refuses.
  const std::vector<Case> cases{
      {{.bytes = 4096, .overflow = Overflow::KeepHead}, all.substr(0, 4096), true},
      {{.bytes = 4096, .overflow = Overflow::KeepTail}, all.substr(all.size() - 4096), true},
      {{.bytes = 10000, .overflow = Overflow::KeepTail}, all, false},
      {{.bytes = 10000, .overflow = Overflow::Refuse}, all, false},
  };
  for (const Case& c : cases) {
    auto output = run_within(rt_, run_to_completion(both, {.out_cap = c.cap, .err_cap = c.cap}));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->out, c.out);
    EXPECT_EQ(output->err, c.out);
    EXPECT_EQ(output->truncated, c.truncated);
  }

  // One byte below the length is enough to refuse. Only the output is capped, so the message names
  // that stream.
  auto refused = run_within(
      rt_,
      run_to_completion(both, {.out_cap = StreamCap{.bytes = 9999, .overflow = Overflow::Refuse}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "sh wrote more than 9999 bytes to its standard output");
}

TEST_F(ChildTest, ACancelledRunEndsAtOnceAndAnEarlierCancelStartsNothing) {
  auto cancel = std::make_shared<rt::CancelToken>();
  const auto cancel_once_running = [](std::shared_ptr<rt::CancelToken> token) -> Task<void> {
    token->cancel();
    co_return;
  };
  auto started = std::chrono::steady_clock::now();
  // The lambda captures by reference, and a coroutine made from it goes on using the lambda
  // object, so it is kept in a named variable that outlives the run.
  auto run = [&]() -> Task<Result<RunOutput>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // These calls only make the awaitables; neither starts before the co_await below, which runs
    // them side by side.
    auto child = run_to_completion(shell("sleep 30"), {.limit = 60s, .cancel = cancel});
    auto canceller = cancel_once_running(cancel);
    auto both = std::move(child) && std::move(canceller);
    co_return co_await std::move(both);
  };
  auto output = run_within(rt_, run());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(output.error().message(), "sh was cancelled.");
  // Far below both the 30 s sleep and the 60 s limit, so only the cancel can have ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  qb::test::TempDir dir;
  // The token stays cancelled, so this run is refused from the start. `touch` would leave a file
  // behind if the shell had been started.
  auto again = run_within(
      rt_, run_to_completion(shell("touch '" + (dir / "ran").string() + "'"), {.cancel = cancel}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(ChildTest, DroppingTheChildEndsItsGroupEvenWhenTermIsIgnored) {
  // A signal ignored by the shell stays ignored in the programs it starts, so the sleeper
  // withstands TERM as well.
  Command command = shell("trap '' TERM; sleep 30 & wait");
  command.kill_grace = 200ms;
  pid_t pgid = -1;
  {
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    pgid = child->job().pgid();
    // The trap is set before the sleeper starts, so two processes in the group mean that TERM is
    // already ignored when the child is dropped at the end of this block.
    ASSERT_TRUE(eventually([&] { return count_group_processes(pgid) == 2; }));
  }
  // TERM is ignored by the shell, so only the KILL after the grace ends it.
  EXPECT_TRUE(eventually([&] { return count_group_processes(pgid) == 0; }));
}

}  // namespace
}  // namespace qb::process
