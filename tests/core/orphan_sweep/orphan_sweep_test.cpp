/*
 * Runs the orphan sweep against real processes and folders, and checks its matching rules on
 * hand-made process records. The process tests start /bin/sleep under agent names, note each pid
 * in started_, and let a sweep touch only those pids, so agents really in use on the machine stay
 * out of it. A process must therefore be noted before the sweep runs, and must have finished its
 * exec, or its name does not match yet. One test starts this same program again in helper mode,
 * which takes over before the gtest main begins.
 */
#include "core/orphan_sweep/orphan_sweep.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/process_group.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn lets the helper's child
// inherit the session marker.
extern char** environ;

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its presence alone switches the program to helper mode; its value is the path of the program to
// start.
constexpr const char* kHelperVariable = "QB_ORPHAN_SWEEP_TEST_HELPER";

// Helper mode: this test program started again stands in for a running
// instance. It starts the agent program named in the variable as its own
// child, prints "<own pid> <child pid>" and waits for its child.
[[maybe_unused]] const bool kHelperMode = [] {
  // Evaluated while globals are initialised, so a helper leaves through _exit before main and runs
  // no tests. An ordinary run returns false here.
  const char* program = std::getenv(kHelperVariable);
  if (!program) return false;
  pid_t child = 0;
  // The 30 is sleep's duration in seconds, which bounds the child's life even if nobody kills it.
  const char* argv[] = {program, "30", nullptr};
  // posix_spawn returns an error number instead of setting errno. On failure nothing is printed,
  // so the test reading the two pids sees end of file and stops there.
  if (posix_spawn(&child, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    _exit(3);
  std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(child));
  // A pipe is fully buffered and _exit does not flush stdio, so without this the reader would wait
  // for the pids in vain.
  std::fflush(stdout);
  // Staying here keeps the agent's parent alive for as long as the agent runs, which is the
  // situation the test needs.
  waitpid(child, nullptr, 0);
  _exit(0);
}();

// A killed process stays in /proc as a zombie until its parent reaps it, so state Z counts as
// gone, as does a stat file that cannot be read or is empty.
bool gone(pid_t pid) {
  auto stat = process::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->empty() || qb::test::proc_state(*stat) == 'Z';
}

// Polls because a signalled process does not vanish at once. The last look after the deadline
// catches an exit during the final 10 ms sleep, and gives a zero limit one check.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return gone(pid);
}

// Quotes for the shell without escaping, so the text must not itself hold a single quote.
std::string quote(const std::string& text) {
  return "'" + text + "'";
}

// Fake agent programs: sleep under an agent's name.
class OrphanSweep : public ::testing::Test {
 protected:
  // Through a link the executable resolves to sleep while the kernel's short process name follows
  // the link, so "claude" is known by that name alone. The copy is an executable really called
  // "Codex", which also tries another letter case.
  void SetUp() override {
    fs::create_symlink("/bin/sleep", tmp / "claude");
    fs::copy_file("/bin/sleep", tmp / "Codex");
    fs::permissions(tmp / "Codex", fs::perms::owner_all);
    fs::create_symlink("/bin/sleep", tmp / "node");
  }

  void TearDown() override {
    // Ends the survivors, which would otherwise sleep on for up to 30 s. The result is ignored,
    // since a pid already swept may no longer exist.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // Starts `program` as an orphan (its starting shell exits at once), with
  // the marker when one is given. Returns its pid.
  pid_t start_orphan(const std::string& program, std::optional<std::string> marker,
                     std::optional<std::string> run = std::nullopt) {
    // Removes a value inherited from the environment of the test run, so the orphan carries a run
    // marker only when `run` is given.
    std::string command = "env -u QUILLBARK_RUN";
    // No marker and an empty marker differ: nullopt unsets the variable, while "" sets it to an
    // empty value.
    command += marker ? " QUILLBARK_SESSION_ID=" + quote(*marker) : " -u QUILLBARK_SESSION_ID";
    if (run) command += " QUILLBARK_RUN=" + quote(*run);
    // The redirections keep the orphan from holding the pipe open. env replaces itself by exec, so
    // the pid the shell echoes stays that of the program.
    command += " " + quote((tmp / program).string()) + " 30 </dev/null >/dev/null 2>&1 & echo $!";
    FILE* out = ::popen(command.c_str(), "r");
    EXPECT_NE(out, nullptr);
    int pid = 0;
    EXPECT_EQ(std::fscanf(out, "%d", &pid), 1);
    ::pclose(out);
    // Noted before the wait below, so TearDown ends the process even when it does not come up in
    // time.
    started_.insert(pid);
    // Until the program itself has been executed, the process is still the shell or env.
    const std::string path = (tmp / program).string();
    // argv[0] equals the full path only after env's own exec; a sweep before that would see the
    // shell or env and pass over the process.
    auto executed = [&] {
      auto seen = read_process(pid);
      return seen && !seen->argv.empty() && seen->argv[0] == path;
    };
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!executed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // An ASSERT cannot be used here, because it returns without a value and this method returns a
    // pid.
    EXPECT_TRUE(executed()) << program << " (pid " << pid << ") was not running within 2 s";
    return pid;
  }

  // The predicate limits the sweep to pids in started_. A test that starts a process by other
  // means must insert its pid first, or a spared process would prove nothing.
  std::vector<pid_t> sweep(std::optional<std::string_view> own) {
    return kill_orphan_agents(own, 500ms, [this](pid_t pid) { return started_.contains(pid); });
  }

  qb::test::TempDir tmp;
  // Serves both as the scope of each sweep and as the kill list of TearDown.
  std::set<pid_t> started_;
};

TEST_F(OrphanSweep, KillsMarkedAgentsOfEarlierRunsAndSparesTheRest) {
  const pid_t marked = start_orphan("claude", "old-session");
  const pid_t upper_case = start_orphan("Codex", "old-session");
  // Right name but no marker: a user's own agent, started outside the studio, looks like this.
  const pid_t unmarked = start_orphan("claude", std::nullopt);
  const pid_t own_session = start_orphan("claude", "this-run");
  // Marked, yet its first argument is "30" and not an agent's script, so the name node alone does
  // not condemn it.
  const pid_t other_program = start_orphan("node", "old-session");

  auto killed = sweep("this-run");

  // Compared as sets, since the order in which processes are found is not part of the contract.
  EXPECT_EQ(std::set<pid_t>(killed.begin(), killed.end()), (std::set<pid_t>{marked, upper_case}));
  EXPECT_TRUE(gone_within(marked, 2s));
  EXPECT_TRUE(gone_within(upper_case, 2s));
  EXPECT_FALSE(gone(unmarked));
  EXPECT_FALSE(gone(own_session));
  EXPECT_FALSE(gone(other_program));
}

// A second studio of the same user sweeps at its start: the agents of a run
// that still lives (here, this test process) are not its orphans; those of a
// run that ended, or of a process id now reused, are.
TEST_F(OrphanSweep, AgentsOfAnotherLiveRunSurvive) {
  const pid_t live = start_orphan("claude", "their-session", own_run_marker());
  // The number before the colon is a pid. Linux pids stay below 4194304, so 999999999 belongs to
  // no process and the run counts as ended.
  const pid_t ended = start_orphan("claude", "old-session", "999999999:1");
  const std::string self = std::to_string(::getpid());
  // The pid is alive, being this test's own, but the part after the colon does not fit it. A live
  // pid alone therefore does not prove that the run lives.
  const pid_t reused = start_orphan("claude", "old-session", self + ":1");
  auto killed = sweep("this-run");
  EXPECT_EQ(std::set<pid_t>(killed.begin(), killed.end()), (std::set<pid_t>{ended, reused}));
  EXPECT_FALSE(gone(live));
  EXPECT_TRUE(run_alive(own_run_marker()));
  EXPECT_FALSE(run_alive(self + ":1"));
  // A marker that cannot be parsed counts as a run that is not alive.
  EXPECT_FALSE(run_alive("not a marker"));
}

TEST_F(OrphanSweep, WithoutAnOwnSessionIdEveryMarkedAgentIsAnOrphan) {
  const pid_t a = start_orphan("claude", "this-run");
  // The variable is set but empty, which still counts as marked.
  const pid_t b = start_orphan("claude", "");
  auto killed = sweep(std::nullopt);
  EXPECT_EQ(killed.size(), 2u);
  EXPECT_TRUE(gone_within(a, 2s));
  EXPECT_TRUE(gone_within(b, 2s));
}

TEST_F(OrphanSweep, AgentsOfARunningInstanceSurvive) {
  // Resolved here, since /proc/self inside the shell would name another process.
  auto self = fs::read_symlink("/proc/self/exe");
  // exec replaces the shell, so pclose waits for the helper itself. The agent inherits the marker
  // through the helper; name and marker fit an orphan, but its parent is alive.
  std::string command = "exec env QUILLBARK_SESSION_ID=other-instance " +
                        std::string(kHelperVariable) + "=" + quote((tmp / "claude").string()) +
                        " " + quote(self.string());
  // The helper ends only after its agent does, so the agent has to be killed before pclose, which
  // would otherwise wait out the sleep.
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  int helper = 0, agent = 0;
  ASSERT_EQ(std::fscanf(out, "%d %d", &helper, &agent), 2);
  // Both pids are put in scope, so the agent is not spared merely because the predicate leaves it
  // out.
  started_.insert(helper);
  started_.insert(agent);
  // Waits at most 200 times 5 ms, about one second, for the exec to show. It also stops when the
  // process cannot be read, which the next assertion reports.
  for (int i = 0; i < 200 && read_process(agent) && read_process(agent)->comm != "claude"; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(read_process(agent).has_value());
  ASSERT_EQ(agent_program_name(*read_process(agent)), "claude");

  EXPECT_TRUE(sweep(std::nullopt).empty());
  EXPECT_FALSE(gone(agent));

  ::kill(agent, SIGKILL);
  ::pclose(out);
}

// The fixed pid 50 and uid 1000 are what the rule tests below compare against; environ stays
// empty, so a record is unmarked until a test fills it.
ProcessInfo process(std::string exe, std::string comm, std::vector<std::string> argv = {}) {
  ProcessInfo p;
  p.pid = 50;
  p.uid = 1000;
  p.exe_name = std::move(exe);
  p.comm = std::move(comm);
  p.argv = std::move(argv);
  return p;
}

TEST(OrphanSweepRules, AgentProgramNameOnLinux) {
  struct Case {
    const char* what;
    ProcessInfo process;
    std::optional<std::string> name;
  };
  // For node, the first argument that is not an option decides: --no-warnings is skipped and
  // /x/gemini gives "gemini", while in "/srv/app.js claude" the script is app.js and claude just
  // its argument. Names are matched in any letter case and returned in lower case, and an .exe
  // ending is not stripped.
  const Case cases[] = {
      {"native executable", process("codex", "codex", {"codex"}), "codex"},
      {"name in another case", process("GEMINI", "GEMINI"), "gemini"},
      {"linked under the agent's name", process("sleep", "claude"), "claude"},
      {"Node script", process("node", "node", {"node", "/usr/bin/claude"}), "claude"},
      {"Node script after options",
       process("node", "node", {"node", "--no-warnings", "/x/gemini", "-p"}), "gemini"},
      {"Node running something else", process("node", "node", {"node", "/srv/app.js", "claude"}),
       std::nullopt},
      {"Windows name", process("claude.exe", "claude.exe"), std::nullopt},
      {"other agent program", process("copilot", "copilot"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_program_name(c.process), c.name) << c.what;
}

TEST(OrphanSweepRules, MarkerOwnerAndOwnSession) {
  ProcessInfo p = process("claude", "claude");
  p.environ = {"PATH=/bin", "QUILLBARK_SESSION_ID=abc"};
  EXPECT_TRUE(is_orphan_candidate(p, std::nullopt, 1000, 10));
  // "ab" and "abcd" are a shorter and a longer neighbour of "abc": only an exact match marks the
  // process as belonging to the own session.
  EXPECT_TRUE(is_orphan_candidate(p, "ab", 1000, 10));
  EXPECT_TRUE(is_orphan_candidate(p, "abcd", 1000, 10));
  EXPECT_FALSE(is_orphan_candidate(p, "abc", 1000, 10));
  // From here one argument changes at a time: first the uid, then the own pid, which equals the
  // record's 50.
  EXPECT_FALSE(is_orphan_candidate(p, std::nullopt, 1001, 10)) << "another user's process";
  EXPECT_FALSE(is_orphan_candidate(p, std::nullopt, 1000, 50)) << "this process";
  // Near misses on both sides: the variable's name must begin the entry and run in full up to the
  // equals sign.
  p.environ = {"XQUILLBARK_SESSION_ID=abc", "QUILLBARK_SESSION=abc"};
  EXPECT_FALSE(is_orphan_candidate(p, std::nullopt, 1000, 10)) << "no marker";
}

TEST(OrphanSweepFolders, PurgesImageSessionsAndGitScratchOnly) {
  qb::test::TempDir tmp;
  qb::test::TempDir outside;
  fs::create_directories(tmp / "images/session-1/frames");
  std::ofstream(tmp / "images/session-1/frames/a.png") << "x";
  fs::create_directories(tmp / "images/session-2");
  std::ofstream(tmp / "images/keep.txt") << "keep";
  fs::create_directories(outside / "linked");
  std::ofstream(outside / "linked/precious") << "x";
  // A link among the sessions leads out of the data folder. It must be neither followed nor
  // removed, or the purge would reach files elsewhere.
  fs::create_directory_symlink(outside / "linked", tmp / "images/link");
  fs::create_directories(tmp / "git-net/op-1/objects");
  std::ofstream(tmp / "git-net/stray-file") << "x";

  // The scope refuses every pid, so this call cleans folders without ending any process.
  auto report =
      sweep_after_earlier_run({.local_data_dir = [&]() -> Result<fs::path> { return tmp.path(); },
                               .scope = [](pid_t) { return false; }});

  // Only session-1 and session-2 count; the removed git-net folder is not listed here.
  EXPECT_EQ(report.purged_image_dirs.size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "images/session-1"));
  EXPECT_FALSE(fs::exists(tmp / "images/session-2"));
  EXPECT_TRUE(fs::exists(tmp / "images/keep.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp / "images/link"));
  EXPECT_TRUE(fs::exists(outside / "linked/precious"));
  EXPECT_FALSE(fs::exists(tmp / "git-net/op-1"));
  EXPECT_TRUE(fs::exists(tmp / "git-net/stray-file"));
}

TEST(OrphanSweepFolders, MissingFoldersAndUnresolvableDataFolderAreNoFailure) {
  qb::test::TempDir tmp;
  // The folder is never created, so neither images nor git-net exists below it.
  auto report = sweep_after_earlier_run(
      {.local_data_dir = [&]() -> Result<fs::path> { return tmp / "nothing-here"; },
       .scope = [](pid_t) { return false; }});
  EXPECT_TRUE(report.purged_image_dirs.empty());
  // The resolver itself fails this time, and the caller still gets a report with nothing purged
  // instead of an error.
  report =
      sweep_after_earlier_run({.local_data_dir = []() -> Result<fs::path> {
                                 return fail(ErrorKind::NotFound, "cannot resolve LOCALAPPDATA");
                               },
                               .scope = [](pid_t) { return false; }});
  EXPECT_TRUE(report.purged_image_dirs.empty());
}

}  // namespace
}  // namespace qb::agents
