/*
 * Drives the dev server commands from request to finished process. A scripted npm placed first on
 * PATH runs shell scripts that each test writes into its project, so a test decides what its
 * server prints and how it exits. Starting a server names a numbered channel; the shell records
 * the JSON events sent there, and tests wait for an event type before reading its data. The
 * registry in servers_ is shared with the commands, so tests can also inspect or alter it
 * directly. A derived fixture starts the static file server and talks to it over plain sockets.
 */
#include "play/dev_server/dev_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "core/events/emit.h"
#include "play/dev_server/launch_plan.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

#include <boost/json/serialize.hpp>

namespace qb::play::dev_server_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and replaces an existing file, which lets a test swap a script
// between two starts. The stream is a temporary, so the text is flushed and the file closed before
// the permissions change or any script runs.
void write_file(const fs::path& file, const std::string& text, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  if (executable) fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

struct Event {
  std::string type;
  boost::json::object data;
};

// Keeps the messages in order and skips those that are not JSON objects. An object without a
// string "type" or an object "data" makes the accessors throw, which fails the test rather than
// hiding a malformed event.
std::vector<Event> decode(const std::vector<std::string>& messages) {
  std::vector<Event> out;
  for (const std::string& m : messages) {
    auto v = json::parse(m);
    if (!v || !v->is_object()) continue;
    out.push_back({std::string(v->as_object().at("type").as_string()),
                   v->as_object().at("data").as_object()});
  }
  return out;
}

std::vector<std::string> types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.type);
  return out;
}

// One request over a fresh connection; the whole answer.
std::string http(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // This word cannot be mistaken for an HTTP answer, so a caller can tell a closed port from an
    // empty reply, which comes back as "".
    return "refused";
  }
  (void)::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  // The write side is shut by now, so the server sees the end of even an incomplete request.
  // Reading goes on until the peer closes, so this relies on the server ending the connection
  // after its answer.
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, const std::string& target, const std::string& host = "") {
  // Without an explicit host the request names the loopback address and the server's real port, a
  // pair the static server accepts.
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return http(port, "GET " + target + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Finds the name exactly as spelled, letter case included, and gives "" when the header is absent.
// The 404 cases rely on that to expect no Content-Type.
std::string header(const std::string& answer, const std::string& name) {
  const std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the colon and space after it. For
  // "Content-Type" the value starts 12 + 4 = 16 characters past the match.
  const std::size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// Everything after the first blank line, or "" when the answer has none.
std::string body(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A stand-in npm on PATH: "install" and "run <script>" run the project's own
// fake-<what>.sh, so each test writes how its server behaves.
constexpr std::string_view kFakeNpm = R"(#!/bin/bash
if [ "$1" = install ]; then exec bash "$PWD/fake-install.sh"; fi
if [ "$1" = run ]; then echo "$2" >> "$PWD/runs.log"; exec bash "$PWD/fake-$2.sh"; fi
exit 64
)";

// Gives each test its own npm, project folder, registry and command table. The commands find the
// registry through the shell's managed state, so servers_ and the commands see the same entries.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file needs its executable bit, or the PATH search would pass over it and find another
    // npm.
    write_file(bin_ / "npm", std::string(kFakeNpm), true);
    ASSERT_TRUE(shell_->managed.put(servers_));
    commands::register_dev_server_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  // Builds the JSON by joining text, so the path must hold no quotes or backslashes. A non-empty
  // extra has to begin with a comma, since it is placed right after the framework value.
  std::string payload(const std::string& framework, const fs::path& project,
                      const std::string& extra = "") {
    return R"({"projectPath":")" + project.string() + R"(","framework":")" + framework + "\"" +
           extra + "}";
  }
  // Both extra and outer add fields, at different depths: extra lands inside the payload
  // (installFirst, workspaceRoot), outer beside it (expectedFingerprint). A wrong choice would
  // leave the field where the command does not look for it.
  test::Answer start(std::uint64_t channel, const std::string& framework, const fs::path& project,
                     const std::string& extra = "", const std::string& outer = "") {
    return call("dev_server_start", R"({"payload":)" + payload(framework, project, extra) +
                                        R"(,"events":"__CHANNEL__:)" + std::to_string(channel) +
                                        "\"" + outer + "}");
  }
  // A successful start answers with a JSON string holding the id. Other JSON gives "", which
  // matches no expected prefix or length.
  static std::string id_of(const test::Answer& a) {
    auto v = json::parse(a.json);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  std::vector<Event> events(std::uint64_t channel) { return decode(shell_->messages(channel)); }
  // The predicate keeps no state and decodes the messages afresh on every check, so an event that
  // arrived before this call counts as well.
  bool wait_type(std::uint64_t channel, const std::string& type, std::chrono::seconds limit = 20s) {
    return shell_->wait_for(
        channel,
        [&](const auto& m) {
          for (const Event& e : decode(m))
            if (e.type == type) return true;
          return false;
        },
        limit);
  }
  // Returns a copy, because the decoded list is gone after the loop. When no event matches, the
  // result has an empty type and no data, and data.at would throw, so tests wait for the type
  // first.
  Event first(std::uint64_t channel, const std::string& type) {
    for (Event& e : events(channel))
      if (e.type == type) return e;
    return {};
  }
  // The group of the process the channel's `started` names.
  static pid_t pgid_of(const Event& started) {
    // The process must still exist, so tests take the group before they stop the server. A reused
    // server reports pid 0, and getpgid(0) means the calling process, so passing such an event
    // here would give the test's own group.
    return ::getpgid(static_cast<pid_t>(started.data.at("pid").to_number<std::int64_t>()));
  }
  static bool group_gone(pid_t pgid) {
    // Ending a group takes a moment after the signal. This polls up to 500 times with 10 ms
    // pauses, about five seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
      if (process::count_group_processes(pgid) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir bin_;
  test::TempDir project_;
  // Reads bin_, so it must be declared after it. The old PATH stays behind the new entry because
  // the scripts still need bash, seq, sleep and python3. Members are destroyed in reverse order,
  // so PATH is restored before the folders go away.
  test::ScopedEnv path_{"PATH", bin_.path().string() + ":" + env::get("PATH").value_or("/usr/bin:/bin")};
  rt::Runtime runtime_{2};
  std::shared_ptr<DevServerState> servers_ = std::make_shared<DevServerState>();
  std::shared_ptr<test::ChannelShell> shell_ = std::make_shared<test::ChannelShell>();
  cmd::CommandTable table_;
};

// The script prints two port lines, three lines that count as errors and one warning that does
// not. The backgrounded sleep gives the group a second member, which stopping must end too.
TEST_F(DevServerTest, AViteServerReportsItsPortReadinessAndErrorsAndStopEndsItsGroup) {
  write_file(project_ / "fake-dev.sh", R"(
echo "  VITE v8.0.16  ready in 12 ms"
echo "  ➜  Local:   http://localhost:$PORT/"
echo "  ➜  Local:   http://localhost:1/"
echo "Error: boom" >&2
echo "  × boom" >&2
echo "12:00:00 [vite] Internal server error: Transform failed" >&2
echo "just a warning" >&2
sleep 100 &
wait
)");
  const test::Answer a = start(1, "vite", project_.path());
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = id_of(a);
  EXPECT_TRUE(id.starts_with("vite-"));
  // Standard output and standard error are separate streams with no fixed order between them, so
  // the test waits until all expected events are there instead of expecting a sequence.
  ASSERT_TRUE(shell_->wait_for(
      1, [](const auto& m) {
        int errors = 0;
        bool port = false;
        bool ready = false;
        for (const Event& e : decode(m)) {
          errors += e.type == "compileError";
          port = port || e.type == "portReady";
          ready = ready || e.type == "compileProgress";
        }
        return errors == 3 && port && ready;
      }, 20s));
  const auto evs = events(1);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().type, "started");
  EXPECT_EQ(evs.front().data.at("framework").as_string(), "vite");
  // The started event goes out with port 0; the real number follows in portReady.
  EXPECT_EQ(evs.front().data.at("port").to_number<int>(), 0);
  // The allocated port reached the server as PORT; only the first port line counts.
  const auto entry = servers_->snapshot();
  ASSERT_EQ(entry.size(), 1u);
  ASSERT_TRUE(entry[0].port);
  // The script's second address names port 1. If it counted too, there would be two portReady
  // events, and one of them would differ from the registry's port.
  int ports = 0;
  for (const Event& e : evs)
    if (e.type == "portReady") {
      ++ports;
      EXPECT_EQ(e.data.at("port").to_number<int>(), *entry[0].port);
    }
  EXPECT_EQ(ports, 1);
  EXPECT_EQ(first(1, "compileProgress").data.at("phase").as_string(), "ready");
  EXPECT_EQ(first(1, "compileError").data.at("message").as_string(), "Error: boom");
  EXPECT_FALSE(first(1, "compileError").data.contains("file"));

  // Looked up while the server still runs; after the stop its pid may name nothing.
  const pid_t pgid = pgid_of(evs.front());
  ASSERT_GT(pgid, 0);
  ASSERT_TRUE(call("dev_server_stop", R"({"serverId":")" + id + "\"}").ok);
  EXPECT_TRUE(group_gone(pgid));  // the backgrounded sleep too
  ASSERT_TRUE(wait_type(1, "crashed"));
  // A requested stop is reported as crashed as well, with 128 plus the number of the signal:
  // SIGTERM is 15, so 143.
  EXPECT_EQ(first(1, "crashed").data.at("exitCode").to_number<int>(), 128 + 15);
  // Stopping removes the id from the registry, so a second stop with the same id is an error and
  // not a silent success.
  const test::Answer again = call("dev_server_stop", R"({"serverId":")" + id + "\"}");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("Unknown server_id: " + id), std::string::npos) << again.json;
}

TEST_F(DevServerTest, TheExitIsReportedWithTheLastSixtyFourStderrLines) {
  write_file(project_ / "package.json", R"({"scripts":{"start":"x"}})");
  write_file(project_ / "fake-start.sh", "for i in $(seq 1 70); do echo \"err $i\" >&2; done\nexit 3\n");
  ASSERT_TRUE(start(1, "generic", project_.path()).ok);
  ASSERT_TRUE(wait_type(1, "crashed"));
  const Event crashed = first(1, "crashed");
  EXPECT_EQ(crashed.data.at("exitCode").to_number<int>(), 3);
  std::string expected;
  for (int i = 7; i <= 70; ++i) expected += (i > 7 ? "\n" : "") + ("err " + std::to_string(i));
  EXPECT_EQ(crashed.data.at("lastStderr").as_string(), expected);

  // The first server has exited, so starting the same project again runs the rewritten script.
  // Exit code 0 gives stopped where 3 gave crashed.
  write_file(project_ / "fake-start.sh", "exit 0\n");
  ASSERT_TRUE(start(2, "generic", project_.path()).ok);
  ASSERT_TRUE(wait_type(2, "stopped"));
  EXPECT_EQ(first(2, "stopped").data.at("exitCode").to_number<int>(), 0);
}

TEST_F(DevServerTest, AGenericServersBareAddressCountsFromItsTwelfthLine) {
  for (const auto& [noise, found] : std::vector<std::pair<int, bool>>{{4, false}, {11, true}}) {
    test::TempDir project;
    write_file(project / "package.json", R"({"scripts":{"dev":"x"}})");
    write_file(project / "fake-dev.sh", "for i in $(seq 1 " + std::to_string(noise) +
                                            "); do echo noise; done\necho 'at http://127.0.0.1:4321/'\necho done-marker\nsleep 100\n");
    // Each round has its own channel, so the second cannot be satisfied by events left over from
    // the first.
    const std::uint64_t channel = found ? 2 : 1;
    ASSERT_TRUE(start(channel, "generic", project.path()).ok);
    ASSERT_TRUE(wait_type(channel, "started"));
    // The reader is past the address line once the process printed its last
    // line and a port would have come before it; wait for the port briefly.
    const bool got = wait_type(channel, "portReady", found ? 20s : 1s);
    EXPECT_EQ(got, found) << noise;
    if (got) {
      EXPECT_EQ(first(channel, "portReady").data.at("port").to_number<int>(), 4321);
    }
  }
  // Both scripts are still in their sleep and belong to different projects, so two servers are
  // registered. Draining reports how many it took and leaves the registry empty, hence 0 the
  // second time.
  EXPECT_EQ(drain_dev_servers(*servers_), 2u);
  EXPECT_EQ(drain_dev_servers(*servers_), 0u);
}

TEST_F(DevServerTest, ALiveServerIsReusedAndADeadOneReplaced) {
  // A server that really listens on the port it is given.
  write_file(project_ / "fake-dev.sh",
             "echo \"  Local:   http://localhost:$PORT/\"\nexec python3 -m http.server --bind 127.0.0.1 $PORT\n");
  const test::Answer a = start(1, "next", project_.path());
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = id_of(a);
  EXPECT_EQ(id.size(), 36u);  // next: a bare UUID
  // The registry already holds the allocated port here, so the test need not wait for portReady.
  const std::uint16_t port = *servers_->snapshot().at(0).port;
  bool listening = false;
  // The script prints its address before python3 binds the port, so the printed line proves
  // nothing yet. Reuse depends on the port answering, so the test polls until it does, with up to
  // 500 pauses of 20 ms.
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = rt::block_on(probe_port_alive(port));
    if (!listening) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listening);
  // A different framework and a trailing separator: the same project, reused.
  const test::Answer b = start(2, "vite", fs::path(project_.path().string() + "/"));
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(id_of(b), id);
  // Read without waiting, so both events must have been sent by the time the command answers. A
  // reused server sends its new channel the same two events, but with pid 0 and the framework it
  // was first started with, not the one asked for now.
  const auto reused = events(2);
  ASSERT_EQ(types(reused), (std::vector<std::string>{"started", "portReady"}));
  EXPECT_EQ(reused[0].data.at("pid").to_number<int>(), 0);
  EXPECT_EQ(reused[0].data.at("framework").as_string(), "next");
  // The scripted npm adds a line to this file on every run, so a single line proves that the
  // second start launched nothing.
  std::ifstream runs(project_ / "runs.log");
  std::string line;
  int count = 0;
  while (std::getline(runs, line)) ++count;
  EXPECT_EQ(count, 1);

  // Once the port no longer answers, the old server is reaped and a new one started.
  const pid_t pgid = pgid_of(first(1, "started"));
  ASSERT_GT(pgid, 0);
  ASSERT_TRUE(call("dev_server_stop", R"({"serverId":")" + id + "\"}").ok);
  ASSERT_TRUE(group_gone(pgid));
  // Registers by hand an entry whose port nothing listens on any more, so the next start meets a
  // dead server for the same project.
  DevServerEntry stale{.static_site = std::nullopt, .server_id = "stale", .framework = "next",
                       .project_path = project_.path(), .workspace_root = std::nullopt,
                       .job = std::make_shared<ServerJob>(), .port = port};
  servers_->insert(std::move(stale));
  const test::Answer c = start(3, "next", project_.path());
  ASSERT_TRUE(c.ok) << c.json;
  EXPECT_NE(id_of(c), "stale");
  // One entry with the new id shows that the dead server was replaced and not merely joined by
  // another.
  ASSERT_EQ(servers_->size(), 1u);
  EXPECT_EQ(servers_->snapshot()[0].server_id, id_of(c));
}

// The install script fails on purpose, so any start that succeeds while it is in place shows that
// no install ran.
TEST_F(DevServerTest, InstallFirstRunsOnlyWithoutNodeModulesAndReportsTheLastLines) {
  write_file(project_ / "package.json", R"({"scripts":{"dev":"x"}})");
  write_file(project_ / "fake-dev.sh", "sleep 100\n");
  write_file(project_ / "fake-install.sh",
             "for i in $(seq 1 100); do echo \"out $i\"; done\necho 'err last' >&2\nexit 1\n");
  const test::Answer running = start(1, "generic", project_.path());
  ASSERT_TRUE(running.ok);
  const test::Answer failed = start(2, "generic", project_.path(), R"(,"installFirst":true)");
  ASSERT_FALSE(failed.ok);
  // The last 12 lines of the output, a line feed, then the errors.
  std::string expected = "install_failed: `npm install` failed (exit 1).\n";
  // The twelve lines are counted over the joined text: "out 91" to "out 100" make ten, the empty
  // line between the two streams is the eleventh and "err last" the twelfth.
  for (int i = 91; i <= 100; ++i) expected += "out " + std::to_string(i) + "\n";
  expected += "\nerr last";
  // Errors travel as JSON strings, so the expected text is encoded the same way, line feeds
  // included.
  EXPECT_EQ(failed.json, json::to_string(expected));
  // A failed install leaves the running server alone.
  ASSERT_EQ(servers_->size(), 1u);
  EXPECT_EQ(servers_->snapshot()[0].server_id, id_of(running));

  // With node_modules there is no install; "static" never installs.
  fs::create_directories(project_ / "node_modules");
  EXPECT_TRUE(start(3, "generic", project_.path(), R"(,"installFirst":true)").ok);
  // Without node_modules the failing install would be due again, so the static start below can
  // succeed only by skipping it.
  fs::remove_all(project_ / "node_modules");
  write_file(project_ / "index.html", "<p>hi</p>");
  EXPECT_TRUE(start(4, "static", project_.path(), R"(,"installFirst":true)").ok);
}

// Calls install_first directly, because the command offers no field here for a limit as short as
// one second. It therefore sets up its own PATH entry and runtime instead of using the fixture.
TEST(InstallFirst, AnInstallPastItsLimitEndsWithItsGroup) {
  test::TempDir bin;
  test::TempDir project;
  write_file(bin / "npm", std::string(kFakeNpm), true);
  // The script stores its own pid before it sleeps, which lets the test look for that process
  // after the limit has passed.
  write_file(project / "fake-install.sh", "echo $$ > \"$PWD/install.pid\"\nsleep 100\n");
  test::ScopedEnv path("PATH", bin.path().string() + ":" + env::get("PATH").value_or("/usr/bin"));
  rt::Runtime runtime(2);
  auto run = rt::block_on(install_first(project.path(), std::nullopt, 1s));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "install_failed: `npm install` did not finish in 1 second.");
  std::ifstream pid_file(project / "install.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // Fails only if the pid still exists and leads its own group. A pid that is gone passes, and so
  // does one since reused by a process that leads no group.
  EXPECT_NE(::kill(pid, 0) == 0 && ::getpgid(pid) == pid, true);
}

TEST_F(DevServerTest, TheCommandChecksAndRefusalsUseTheirTexts) {
  write_file(project_ / "index.html", "x");
  struct Case {
    std::string framework;
    std::string outer;
    std::string text;
  };
  // The fingerprint the command will compute for this folder, needed because the refusal quotes
  // the current value.
  const auto fp = *resolve_dev_command(project_.path(), "vite", std::nullopt);
  // A static project has no command, so its refusal ends after the colon with no fingerprint. The
  // last row gives both an unknown framework and a fingerprint: the framework is refused first, so
  // the text does not speak of a changed command.
  const std::vector<Case> cases = {
      {"static", R"(,"expectedFingerprint":"abc")", "command_changed: "},
      {"vite", R"(,"expectedFingerprint":"0000000000000000")", "command_changed: " + fp->fingerprint},
      {"astro-x", "", "Unsupported framework: astro-x"},
      {"astro-x", R"(,"expectedFingerprint":"x")", "Unsupported framework: astro-x"},
  };
  for (const Case& c : cases) {
    const test::Answer a = start(1, c.framework, project_.path(), "", c.outer);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json::to_string(c.text)) << c.framework << c.outer;
  }
  const test::Answer missing = call("dev_server_start", R"({"payload":{"framework":"vite"},"events":"__CHANNEL__:1"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("projectPath"), std::string::npos) << missing.json;
  // None of the refused starts may leave an entry behind, or a later start would find a server
  // that never ran.
  EXPECT_EQ(servers_->size(), 0u);
}

TEST_F(DevServerTest, ViteRefusesANodeThatIsTooOldInOneSentence) {
  // Sits in the same folder as the scripted npm, so it hides any installed node. It prints a
  // leading "v" as node does, and the message shows the version without it.
  write_file(bin_ / "node", "#!/bin/sh\necho v18.19.0\n", true);
  const test::Answer a = start(1, "vite", project_.path());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, json::to_string(std::string("The game's dev server needs Node.js 20.19 or "
                                                "newer, and the Node.js found is 18.19.0.")));
}

// The label command reports what a start would do without starting anything. A null display and
// fingerprint mean there is no command to approve; a null installDisplay means no install is due.
TEST_F(DevServerTest, TheLabelShowsWhatAStartWouldRun) {
  const auto label = [&](const std::string& framework) {
    return call("dev_server_command_label", R"({"payload":)" + payload(framework, project_.path()) + "}");
  };
  EXPECT_EQ(label("static").json,
            R"({"display":null,"kind":"static","fingerprint":null,"installDisplay":null})");
  EXPECT_EQ(label("astro-x").json, R"("Unsupported framework: astro-x")");
  const test::Answer bare = label("vite");
  ASSERT_TRUE(bare.ok);
  const std::string fp = (*resolve_dev_command(project_.path(), "vite", std::nullopt))->fingerprint;
  EXPECT_EQ(bare.json, R"({"display":"npm run dev","kind":"vite","fingerprint":")" + fp +
                           R"(","installDisplay":"npm install"})");
  fs::create_directories(project_ / "node_modules");
  // Creating node_modules clears installDisplay but leaves the fingerprint as it was, so an
  // install does not make an earlier fingerprint stale.
  EXPECT_EQ(label("vite").json, R"({"display":"npm run dev","kind":"vite","fingerprint":")" + fp +
                                    R"(","installDisplay":null})");
}

// Fills a folder with files to be served and files to be refused, then starts the static server on
// it. Each test begins with the server listening on port_, and with started and portReady already
// on channel 1.
class StaticServerTest : public DevServerTest {
 protected:
  void SetUp() override {
    // Has to come first: it registers the commands that the start below calls.
    DevServerTest::SetUp();
    write_file(project_ / "index.html", "<h1>game</h1>");
    write_file(project_ / "sub/index.html", "<p>sub</p>");
    fs::create_directories(project_ / "empty");
    write_file(project_ / "app.js", "let a;");
    write_file(project_ / "LOGO.PNG", "png");
    write_file(project_ / "my file.txt", "spaced");
    write_file(project_ / "100% done.bin", "pct");
    write_file(project_ / ".hidden/x.css", "a{}");
    write_file(project_ / ".git/config", "[core]");
    write_file(project_ / ".env.local", "SECRET=1");
    write_file(project_ / ".npmrc", "//registry:_authToken=x");
    write_file(project_ / ".quillbark/state.json", "{}");
    write_file(project_ / "certs/server.pem", "KEY");
    // Lives in a separate temp folder, so the out.txt link leads out of the served tree.
    write_file(outside_ / "secret.txt", "outside");
    fs::create_symlink(outside_ / "secret.txt", project_ / "out.txt");
    // The target is inside the served folder but is itself refused, so checking only that a link
    // stays inside would give its text away.
    fs::create_symlink(project_ / ".git/config", project_ / "inner-link.txt");
    // On POSIX a backslash is an ordinary character, so this is one file name in the project
    // folder and not a step up.
    write_file(project_ / "..\\x", "backslash name");
    const test::Answer a = start(1, "static", project_.path());
    ASSERT_TRUE(a.ok) << a.json;
    id_ = id_of(a);
    ASSERT_TRUE(wait_type(1, "portReady"));
    port_ = static_cast<std::uint16_t>(first(1, "portReady").data.at("port").to_number<int>());
  }
  test::TempDir outside_;
  std::string id_;
  std::uint16_t port_ = 0;
};

// Refused paths get the same 404 as missing files, so an answer does not reveal that a private
// file exists.
TEST_F(StaticServerTest, FilesOfTheFolderAreServedAndNothingBeyondOrPrivate) {
  EXPECT_TRUE(id_.starts_with("static-"));
  // Unlike the vite server, this one sends no compileProgress; portReady is the sign that it can
  // be used.
  EXPECT_EQ(types(events(1)), (std::vector<std::string>{"started", "portReady"}));
  struct Case {
    std::string target;
    std::string status;
    std::string type;
    std::string body;
  };
  // Paths are decoded before the lookup: "%20" and "+" both become a space, and a query is
  // dropped. In "/100%%20done.bin" the first percent sign has no two hex digits after it and
  // stays, then "%20" decodes, giving "100% done.bin".
  const std::vector<Case> cases = {
      {"/", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<h1>game</h1>"},
      {"//index.html", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<h1>game</h1>"},
      {"/sub", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/empty", "HTTP/1.1 404 Not Found", "", ""},
      {"/app.js?v=3", "HTTP/1.1 200 OK", "text/javascript", "let a;"},
      {"/LOGO.PNG", "HTTP/1.1 200 OK", "image/png", "png"},
      {"/my%20file.txt", "HTTP/1.1 200 OK", "application/octet-stream", "spaced"},
      {"/my+file.txt", "HTTP/1.1 200 OK", "application/octet-stream", "spaced"},
      {"/100%%20done.bin", "HTTP/1.1 200 OK", "application/octet-stream", "pct"},
      {"/.hidden/x.css", "HTTP/1.1 200 OK", "text/css", "a{}"},
      {"/missing.html", "HTTP/1.1 404 Not Found", "", ""},
      {"/../" + outside_.path().filename().string() + "/secret.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"/%2e%2e/secret.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"/..%5Cx", "HTTP/1.1 200 OK", "application/octet-stream", "backslash name"},
      {"/out.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"/inner-link.txt", "HTTP/1.1 404 Not Found", "", ""},
      {"/.git/config", "HTTP/1.1 404 Not Found", "", ""},
      {"/.GIT/config", "HTTP/1.1 404 Not Found", "", ""},
      {"/.env.local", "HTTP/1.1 404 Not Found", "", ""},
      {"/.npmrc", "HTTP/1.1 404 Not Found", "", ""},
      {"/.quillbark/state.json", "HTTP/1.1 404 Not Found", "", ""},
      {"/certs/server.pem", "HTTP/1.1 404 Not Found", "", ""},
  };
  for (const Case& c : cases) {
    const std::string answer = get(port_, c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(status_line(answer), c.status);
    // For the 404 rows the expected type is "", which header returns when the line is absent.
    EXPECT_EQ(header(answer, "Content-Type"), c.type);
    EXPECT_EQ(header(answer, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(header(answer, "Connection"), "close");
    EXPECT_EQ(body(answer), c.body);
  }
}

TEST_F(StaticServerTest, OnlyGetFromThisMachinesNameForTheServerIsAnswered) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GE", "HTTP/1.1 405 Method Not Allowed"},
      {"GET\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nhost: localhost:" + std::to_string(port_) + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port_) + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
  };
  for (const Case& c : cases) {
    const std::string answer = http(port_, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    if (c.status != "HTTP/1.1 200 OK") {
      EXPECT_EQ(header(answer, "Content-Length"), "0");
    }
  }
  // A peer that closes at once gets nothing and leaves the server serving.
  EXPECT_EQ(http(port_, ""), "");
  EXPECT_EQ(status_line(get(port_, "/")), "HTTP/1.1 200 OK");
}

TEST_F(StaticServerTest, StoppingTheServerLetsAStartedAnswerFinishAndRefusesNewConnections) {
  // 64 MiB is far more than the socket buffers normally hold, so after the first read the server
  // still has most of the file to send, and the stop lands in the middle of the answer.
  const std::string big(64 * 1024 * 1024, 'g');
  write_file(project_ / "big.bin", big);
  // The http helper reads to the end before it returns, so this test keeps its own socket to act
  // between two reads.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The answer has begun when its first bytes arrive.
  std::string answer(4096, '\0');
  const ssize_t first_read = ::read(fd, answer.data(), answer.size());
  ASSERT_GT(first_read, 0);
  // Cuts the buffer to the bytes that arrived; leftover zero bytes would spoil the size check at
  // the end.
  answer.resize(static_cast<std::size_t>(first_read));
  ASSERT_TRUE(call("dev_server_stop", R"({"serverId":")" + id_ + "\"}").ok);
  bool refused = false;
  // The stop command may answer before the listening socket is closed, so new connections are
  // tried up to 200 times, 10 ms apart, until one is refused.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = get(port_, "/") == "refused";
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // All 67108864 bytes must arrive, although the stop came after at most 4096 had been read.
  EXPECT_EQ(body(answer).size(), big.size());
}

TEST_F(DevServerTest, AgentsToolsReadTheRegistryAndWaitForTheServerToSettle) {
  // Short times keep the unsettled case quick: the registry is checked every 20 ms and the wait
  // ends after 300 ms.
  const SettleTimes quick{.every = 20ms, .limit = 300ms};
  const auto tool = [&](DevServerAction action, const fs::path& folder) {
    return rt::block_on(dev_server_tool(servers_, action, "p1", folder, false, quick));
  };
  const auto status = [&](const fs::path& folder) {
    return dev_server_status_answer(rt::block_on(dev_server_status_for(servers_, folder)));
  };
  EXPECT_EQ(boost::json::serialize(status(project_.path())),
            R"({"ok":true,"running":false,"framework":null,"port":null,"portResponding":null})");
  // Stopping when nothing runs counts as settled and already done, so an agent need not treat it
  // as an error.
  EXPECT_EQ(boost::json::serialize(tool(DevServerAction::Stop, project_.path())),
            R"({"ok":true,"running":false,"framework":null,"port":null,"portResponding":null,"settled":true,"alreadyDone":true})");
  // Nobody presses Play: the wait runs out with the note.
  const auto unsettled = tool(DevServerAction::Start, project_.path());
  EXPECT_EQ(unsettled.at("settled").as_bool(), false);
  EXPECT_TRUE(unsettled.contains("note"));
  EXPECT_FALSE(unsettled.contains("next"));

  // A game in a sub-folder of the agent's workspace root, running.
  write_file(project_ / "game/index.html", "x");
  // The project is the sub-folder, and the workspace root is sent along with it. The lookups below
  // pass only the root, so they find this server through that recorded field.
  const test::Answer a = start(1, "static", project_ / "game",
                               R"(,"workspaceRoot":")" + project_.path().string() + "\"");
  ASSERT_TRUE(a.ok);
  // A static server counts as running, but its port and portResponding stay null in this answer.
  EXPECT_EQ(boost::json::serialize(status(project_.path())),
            R"({"ok":true,"running":true,"framework":"static","port":null,"portResponding":null})");
  const auto done = tool(DevServerAction::Start, project_.path());
  EXPECT_EQ(done.at("alreadyDone").as_bool(), true);
  EXPECT_EQ(done.at("next").as_string(),
            "Tell the user to press Play in Quillbark (Preview for an app or a site). Do not run npm "
            "run dev.");
}

}  // namespace
}  // namespace qb::play::dev_server_tests
