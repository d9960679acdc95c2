/*
 * Runs whole agent installs against a temporary machine whose node and npm are shell scripts, with
 * Node archives served by a local test server. The fixture collects the reported phases and each
 * npm script logs how it was called, so a test can tell from the two whether the machine's npm or
 * the managed runtime's did the work. Most tests start the install directly on the runtime; one
 * races it to see that npm ends when the install is dropped, and one sends it through the command
 * table with its events. Phases and logs build up across installs, so a test that installs twice
 * must clear them in between.
 */
#include "agents/install/agent_install.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <future>
#include <mutex>

#include "agents/cli_tools/context.h"
#include "agents/install/node_release_server.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_script(const fs::path& file, const std::string& body) {
  // Creates the parent folder first, because opening the file would otherwise fail without a word
  // and the script would simply not be there.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

// A file that does not exist reads as an empty string, which npm_started relies on while it waits
// for the pid.
std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine of its own: "bin" is its PATH (node and npm when the case has
// them), "data/Quillbark" the data folder, "npm.log" what every npm was asked.
struct Machine {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path data = dir / "data" / "Quillbark";
  fs::path log = dir / "npm.log";
  fs::path global = dir / "global";

  Machine() {
    // The npm folder has to exist to count as writable. The data folder is left out, so an install
    // that sets up a runtime has to create it.
    fs::create_directories(bin);
    fs::create_directories(dir / "etc");
    fs::create_directories(global);
  }
  void node(std::string_view answer) { install_script(bin / "node", std::string(answer)); }
  // The machine's npm: answers `prefix -g` with `prefix`, logs an install, then runs `tail`.
  void npm(const std::string& prefix, const std::string& tail = "exit 0") {
    // The prefix question is answered before the log line, so only other calls are logged. The
    // line is written before the tail runs, so a failing install still leaves its trace.
    install_script(bin / "npm", "if [ \"$1\" = prefix ]; then echo '" + prefix + "'; exit 0; fi\n" +
                                    npm_log_line("machine") + "\n" + tail);
  }
  std::string npm_log_line(std::string_view who) const {
    // `${npm_config_prefix-unset}` prints "unset" only when the variable does not exist at all,
    // and `${PATH%%:*}` keeps the first folder of PATH: /a:/b gives /a. Together they show which
    // runtime the install put in front.
    return "echo \"" + std::string(who) +
           " $* prefix=${npm_config_prefix-unset} path=${PATH%%:*}\" >> '" + log.string() + "'";
  }
  cli_tools::ProgramSearch search() const {
    const std::string path = bin.string();
    // Captures the string by value, because the search is used after this function has returned.
    // Any name but PATH has no value, which keeps the real environment out of the search.
    return {.env = [path](std::string_view name) -> std::optional<std::string> {
              if (name == "PATH") return path;
              return std::nullopt;
            },
            .etc_dir = dir / "etc",
            .managed_node_dir = data / "node"};
  }
};

class AgentInstall : public ::testing::Test {
 protected:
  Result<void> install(const Machine& machine, std::string agent, const NodeRelease& release) {
    InstallEnv env{.search = machine.search(), .release = release, .phase = [this](std::string_view p) {
                     // The callback may run on a runtime thread while the list belongs to the
                     // test's thread, so both sides take the same mutex.
                     std::lock_guard lock(mutex_);
                     phases_.emplace_back(p);
                   }};
    return rt::test::run_within(rt_, agent_install_run(std::move(agent), std::move(env)), 60s);
  }
  std::vector<std::string> take_phases() {
    std::lock_guard lock(mutex_);
    // Hands the phases over and leaves an empty list, so the next install in the same test is
    // judged by its own phases alone.
    return std::exchange(phases_, {});
  }
  // A runtime whose npm logs as "managed" and then runs `tail`.
  NodeRelease release_logging_to(const Machine& machine, std::string_view name,
                                 const std::string& tail = "exit 0") {
    // Like npm, it names its own runtime as the global folder.
    const std::string prefix = "if [ \"$1\" = prefix ]; then echo '" +
                               (machine.data / "node").string() + "'; exit 0; fi\n";
    // Publishes an archive whose bin/npm is this script: it answers the prefix question, logs as
    // "managed" and then runs the tail. The log name is what tells it apart from the machine's
    // npm.
    return server_.publish(name, node_release_test::runtime_entries(
                                     "24.17.0", prefix + machine.npm_log_line("managed") + "\n" + tail));
  }

  node_release_test::ReleaseServer server_;
  // Makes the TLS library accept the local server's certificate. It reads server_.cert(), so it
  // must be declared after server_.
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.cert()};
  std::mutex mutex_;
  std::vector<std::string> phases_;
  rt::Runtime rt_{2};
};

const std::vector<std::string> kMachinePhases{"checking", "installing-cli", "done"};
// The two extra phases appear only when a runtime is downloaded; an install that finds a usable
// Node, managed or not, reports the shorter list above.
const std::vector<std::string> kSetUpPhases{"checking", "downloading-node", "extracting-node",
                                            "installing-cli", "done"};

TEST_F(AgentInstall, TheMachinesNodeIsUsedOnlyWhenItMeetsThePackageAndNpmCanWriteItsFolder) {
  struct Case {
    std::string name;
    std::string agent;
    std::string node;  // the machine node's script; empty: none
    std::string prefix;
    bool managed;  // the studio's runtime is set up and used
    std::string package;
  };
  // The floor depends on the package: 18.19.0 is too old for gemini but enough for copilot, which
  // turns 18.18.2 down, while claude takes 18.0.0 and codex 16.20.2. A new Node is still passed
  // over when npm's folder cannot be written, and a node that prints no version counts as
  // unusable.
  const std::vector<Case> cases = {
      {"new enough", "gemini", "echo v22.11.0", "GLOBAL", false, "@google/gemini-cli"},
      {"too old for gemini", "gemini", "echo v18.19.0", "GLOBAL", true, "@google/gemini-cli"},
      {"copilot's floor", "copilot", "echo v18.19.0", "GLOBAL", false, "@github/copilot"},
      {"below copilot's floor", "copilot", "echo v18.18.2", "GLOBAL", true, "@github/copilot"},
      {"claude on 18", "claude", "echo v18.0.0", "GLOBAL", false, "@anthropic-ai/claude-code"},
      {"codex on 16", "codex", "echo v16.20.2", "GLOBAL", false, "@openai/codex"},
      {"npm cannot write", "codex", "echo v22.11.0", "/no/such/prefix", true, "@openai/codex"},
      {"no version", "codex", "exit 0", "GLOBAL", true, "@openai/codex"},
      {"no node", "claude", "", "GLOBAL", true, "@anthropic-ai/claude-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, since a runtime set up by an earlier one would be found and no
    // download would follow.
    Machine machine;
    if (!c.node.empty()) machine.node(c.node);
    // GLOBAL is replaced by this machine's own folder, whose path is known only once the machine
    // exists.
    machine.npm(c.prefix == "GLOBAL" ? machine.global.string() : c.prefix);
    const NodeRelease release = release_logging_to(machine, c.name);
    ASSERT_TRUE(install(machine, c.agent, release));
    EXPECT_EQ(take_phases(), c.managed ? kSetUpPhases : kMachinePhases);
    const fs::path node_dir = machine.data / "node";
    // The whole log must match, so exactly one install ran. With the managed runtime, npm gets
    // that runtime as its prefix and its bin first on PATH; with the machine's npm, both are left
    // as they were.
    EXPECT_EQ(text_of(machine.log),
              c.managed ? "managed install -g " + c.package + " prefix=" + node_dir.string() +
                              " path=" + (node_dir / "bin").string() + "\n"
                        : "machine install -g " + c.package + " prefix=unset path=" +
                              machine.bin.string() + "\n");
  }
}

TEST_F(AgentInstall, AManagedRuntimeAlreadyThereIsTheNodeOfTheNextInstall) {
  Machine machine;
  const NodeRelease release = release_logging_to(machine, "node.tar.gz");
  ASSERT_TRUE(install(machine, "gemini", release));
  EXPECT_EQ(take_phases(), kSetUpPhases);
  // The scripts append to the log, so the first install's line has to go before the second is
  // compared.
  fs::remove(machine.log);

  // No Node on the machine's PATH: the runtime's own node answers, and its npm
  // is found first on the children's PATH; its prefix is its own already.
  NodeRelease gone = release;
  // A download would now fail with 404, so the success of this install shows that the runtime
  // already on disk was used.
  gone.url = server_.url("/status/404");
  ASSERT_TRUE(install(machine, "codex", gone));
  EXPECT_EQ(take_phases(), kMachinePhases);
  EXPECT_EQ(text_of(machine.log), "managed install -g @openai/codex prefix=unset path=" +
                                      (machine.data / "node" / "bin").string() + "\n");
}

TEST_F(AgentInstall, FailuresAnswerOneTextAndRefusalsRunNothing) {
  struct Case {
    std::string name;
    std::string agent;
    std::string npm_tail;  // how the machine's npm ends an install; empty: no machine Node
    std::string error;
    std::vector<std::string> phases;
  };
  // The error quotes stderr unless it is blank, and then stdout: with only spaces on stderr the
  // text is "from stdout", while "noise" is dropped once stderr has words. Refused agents have no
  // phases, as they are turned away before "checking". Ids are neither trimmed nor lowered, hence
  // the two spaces before claude in the last text.
  const std::vector<Case> cases = {
      {"stdout only", "gemini", "echo 'E404 not in this registry'; exit 1",
       "npm install -g failed (exit 1): E404 not in this registry\n",
       {"checking", "installing-cli"}},
      {"blank stderr", "gemini", "echo 'from stdout'; echo '  ' >&2; exit 1",
       "npm install -g failed (exit 1): from stdout\n", {"checking", "installing-cli"}},
      {"stderr", "gemini", "echo 'noise'; echo 'npm ERR! code EACCES' >&2; exit 243",
       "npm install -g failed (exit 243): npm ERR! code EACCES\n", {"checking", "installing-cli"}},
      {"cursor", "cursor", "exit 0",
       "The Cursor CLI installs through the installer on Cursor's web site, not through npm. Run "
       "`curl https://cursor.com/install -fsS | bash` (or the PowerShell equivalent).",
       {}},
      {"droid", "droid", "exit 0",
       "Droid (the Factory CLI) installs through Factory's own installer, not through npm. See "
       "https://docs.factory.ai/cli/getting-started/quickstart to install.",
       {}},
      {"muse", "muse", "exit 0",
       "Muse Code installs via Meta's own installer, not npm. In PowerShell, run `irm "
       "https://developers.meta.com/install.ps1 | iex`, or see https://developers.meta.com to "
       "install.",
       {}},
      {"capital", "Claude", "exit 0", "agent_install_run: unsupported agent: Claude", {}},
      {"spaced", " claude", "exit 0", "agent_install_run: unsupported agent:  claude", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // New enough for gemini, and the global folder is writable, so the machine's npm runs and its
    // tail decides how the install ends.
    machine.node("echo v22.11.0");
    machine.npm(machine.global.string(), c.npm_tail);
    auto done = install(machine, c.agent, release_logging_to(machine, c.name));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(take_phases(), c.phases);
    // No log file means that npm was not asked to install for a refused agent.
    if (c.phases.empty()) {
      EXPECT_FALSE(fs::exists(machine.log));
    }
  }

  // The runtime's set-up fails with its own text; one without bin/npm is no runtime for npm.
  Machine machine;
  auto missing = release_logging_to(machine, "missing");
  missing.url = server_.url("/status/404");
  EXPECT_EQ(install(machine, "gemini", missing).error().message(),
            "Node download failed: HTTP 404 Not Found");
  // The list stops at the step that failed: no archive arrived, so extraction is not reported.
  EXPECT_EQ(take_phases(), (std::vector<std::string>{"checking", "downloading-node"}));
  // This archive holds bin/node alone. It unpacks, so the failure comes only when npm is looked
  // for, after "extracting-node" and before "installing-cli".
  const NodeRelease no_npm = server_.publish(
      "no-npm", R"([{"name":"node-v24.17.0-linux-x64/bin/node","type":"file","mode":"755","data":"#!/bin/sh\necho v24.17.0\n"}])");
  EXPECT_EQ(install(machine, "gemini", no_npm).error().message(),
            "managed Node is missing bin/npm after install");
  EXPECT_EQ(take_phases(), (std::vector<std::string>{"checking", "downloading-node",
                                                     "extracting-node"}));
}

// Ends when npm wrote its pid.
rt::Task<void> npm_started(fs::path pid_file) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Waits for content and not just for the file: the shell creates the file before echo writes to
  // it, so it can exist and still be empty. The timer lets other work run on the executor between
  // looks.
  while (text_of(pid_file).empty()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The install raced against npm's start: the install loses and is dropped.
rt::Task<std::string> install_dropped_once_npm_runs(std::string agent, InstallEnv env,
                                                    fs::path pid_file) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto installing = agent_install_run(std::move(agent), std::move(env));
  auto started = npm_started(std::move(pid_file));
  // The operator cancels the side that has not finished once the other succeeds. Index 1 means
  // that npm's pid appeared first, so the install was the one cancelled; index 0 carries the
  // install's own result, returned as text to explain a failed test.
  auto winner = co_await (std::move(installing) || std::move(started));
  if (winner.index() == 1) co_return "dropped";
  const auto& done = std::get<0>(winner);
  co_return done ? std::string("installed") : done.error().message();
}

TEST_F(AgentInstall, DroppingTheInstallEndsNpm) {
  Machine machine;
  machine.node("echo v22.11.0");
  const fs::path pid_file = machine.dir / "npm.pid";
  // exec turns the shell into sleep under the same pid, so the number from `$$` stays that of the
  // running process. Its 60 s outlast the 30 s for the race and the 20 s of waiting together, so
  // npm cannot seem stopped just because it finished by itself.
  machine.npm(machine.global.string(), "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 60");
  InstallEnv env{.search = machine.search(), .release = release_logging_to(machine, "unused")};
  ASSERT_EQ(rt::test::run_within(
                rt_, install_dropped_once_npm_runs("codex", std::move(env), pid_file), 30s),
            "dropped");
  const pid_t npm = std::stoi(text_of(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process that has
  // not been reaped still exists, and ending takes time, so the check is repeated for up to 20 s.
  EXPECT_TRUE(test::eventually([&] { return ::kill(npm, 0) != 0; }, 20s));
}

TEST_F(AgentInstall, TheCommandReportsEachPhaseAsABareEvent) {
  Machine machine;
  // Below gemini's floor, so the command has to go through the full set of phases, download
  // included.
  machine.node("echo v18.19.0");
  // The command builds its search from the process environment, so the variables themselves are
  // replaced here. The machine's bin comes first to put its node ahead of a real one, and the
  // system folders stay for the tools the scripts need.
  test::ScopedEnv path("PATH", machine.bin.string() + ":/usr/bin:/bin");
  // Names the folder above Quillbark: the runtime is expected in data/Quillbark/node, which is
  // machine.data / "node".
  test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", (machine.dir / "data").string());
  auto state = std::make_shared<cli_tools::CliToolsState>();
  // The release reaches the command through this managed state, so it must be set before the call.
  state->node_release = release_logging_to(machine, "node.tar.gz");
  auto shell = std::make_shared<test::TestShell>();
  shell->managed.put(state);
  cmd::CommandTable table;
  commands::register_install_commands(table);
  auto sink = std::make_shared<test::RecordingEventSink>();
  // From here on the checks are all EXPECT, so a failed one does not leave the test before the
  // sink is detached at the end.
  events::attach_sink(sink);

  const test::Answer answer =
      test::call_command(table, shell, "agent_install_run", R"({"agentId":"gemini"})", 60s);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& phase : kSetUpPhases)
    want.emplace_back("agent_install_progress", "\"" + phase + "\"");
  // Compares the full list, which settles the order too and leaves no room for other events. Each
  // payload is a plain JSON string such as "checking", not an object.
  EXPECT_EQ(sink->snapshot(), want);
  EXPECT_EQ(text_of(machine.log), "managed install -g @google/gemini-cli prefix=" +
                                      (machine.data / "node").string() + " path=" +
                                      (machine.data / "node" / "bin").string() + "\n");

  const test::Answer refused =
      test::call_command(table, shell, "agent_install_run", R"({"agentId":"Claude"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("agent_install_run: unsupported agent: Claude")");
  // The snapshot still holds the first install's events, so an unchanged size shows that the
  // refusal sent none.
  EXPECT_EQ(sink->snapshot().size(), want.size());
  events::detach_sink(sink.get());
}

// Only code can hand an install another release: without one it is the pinned
// archive on the Node.js server, whose digest is the built-in one.
TEST(AgentInstallRelease, WithoutATestReleaseTheInstallSetsUpThePinnedArchive) {
  const InstallEnv env = process_install_env(std::nullopt, {});
  EXPECT_EQ(env.release, pinned_node_release());
  EXPECT_EQ(env.release.version, "24.17.0");
  EXPECT_EQ(env.release.url, "https://nodejs.org/dist/v24.17.0/node-v24.17.0-linux-x64.tar.gz");
}

}  // namespace
}  // namespace qb::install
