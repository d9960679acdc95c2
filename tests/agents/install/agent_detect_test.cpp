/*
 * Checks how Node and the agent programs are found, using small shell scripts in temporary folders
 * as the programs. The Node checks run a script and judge what it prints, while the agent checks
 * ask only whether, or where, a program is found. A test changes its machine by writing or
 * removing files between calls, so a lookup must not rely on an earlier result. One test reads the
 * real machine's Node instead, and two also go through the command table to see unknown agent ids
 * refused.
 */
#include "agents/install/agent_detect.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"
#include "util/semver.h"

namespace qb::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-in programs in folders of our own: "bin" is the machine's PATH,
// "managed" the studio's own Node runtime.
class AgentDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // script() does not create folders and would not report a failed open, so the program folders
    // must exist before it is used.
    for (auto sub : {"bin", "managed/bin", "etc"}) fs::create_directories(dir_ / sub);
  }
  DetectEnv env() {
    const std::string path = (dir_ / "bin").string();
    return DetectEnv{.search = {.env = [path](std::string_view name) -> std::optional<std::string> {
                                  if (name == "PATH") return path;
                                  return std::nullopt;
                                },
                                .etc_dir = dir_ / "etc",
                                .managed_node_dir = dir_ / "managed"},
                     .limit = 5s};
  }
  void script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // The 20 s here lies well above the 5 s in env(), so a program that hangs meets the check's own
  // limit first.
  NodePrereqDto prereq(DetectEnv e) { return rt::test::run_within(rt_, node_prereq_check(e), 20s); }
  bool available(DetectEnv e) { return rt::test::run_within(rt_, node_available(e), 20s); }

  test::TempDir dir_;
  rt::Runtime rt_{2};
};

TEST_F(AgentDetectTest, TheNodeVersionDecidesThePrerequisite) {
  struct Case {
    std::string body;
    std::string status;
    std::optional<std::string> version;
  };
  // The minimum itself passes, but 20.0.0-rc.1 does not, because a pre-release sorts below its
  // release. Blank lines and spaces around the version are dropped, yet other text before it makes
  // the answer unknown, and so does a non-zero exit even after a good version.
  const std::vector<Case> cases = {
      {"echo v22.11.0", "ok", "22.11.0"},
      {"echo v20.0.0", "ok", "20.0.0"},
      {"echo; echo '  v18.19.0  '", "too-old", "18.19.0"},
      {"echo v20.0.0-rc.1", "too-old", "20.0.0-rc.1"},
      {"echo 'Welcome to Node'; echo v22.0.0", "unknown", std::nullopt},
      {"echo v22.1.0; exit 1", "unknown", std::nullopt},
      {"exit 0", "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script(dir_ / "bin" / "node", c.body);
    const NodePrereqDto got = prereq(env());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.minimum, "20.0.0");
  }
  // The last case left a node that prints nothing, hence unknown. The absent version is written as
  // null, not left out.
  EXPECT_EQ(json::to_string(prereq(env())),
            R"({"status":"unknown","version":null,"minimum":"20.0.0"})");
}

TEST_F(AgentDetectTest,
       NodeAnswersOnlyWithOutputWithinTheLimitAndTheManagedRuntimeCountsForItAlone) {
  script(dir_ / "bin" / "node", "exit 0");
  EXPECT_FALSE(available(env()));
  script(dir_ / "bin" / "node", "echo v22.0.0");
  EXPECT_TRUE(available(env()));

  // The version is printed at once, but the script then sleeps for 30 s against a limit of 300 ms,
  // so output alone does not count as an answer.
  script(dir_ / "bin" / "node", "echo v22.0.0; exec sleep 30");
  auto slow = env();
  slow.limit = 300ms;
  EXPECT_FALSE(available(slow));
  // The program was found but did not answer in time, which is unknown; missing is the status when
  // no node is found.
  EXPECT_EQ(prereq(slow).status, "unknown");

  // No system Node, only the studio's own runtime.
  fs::remove(dir_ / "bin" / "node");
  script(dir_ / "managed" / "bin" / "node", "echo v24.17.0");
  EXPECT_TRUE(available(env()));
  EXPECT_EQ(prereq(env()).status, "missing");
}

TEST_F(AgentDetectTest, TheMachinesOwnNodeIsReadForReal) {
  auto machine = DetectEnv{.search = cli_tools::process_program_search()};
  // Leaves the managed runtime out of the search, so that the lookup, the prerequisite and the
  // availability check all speak of the same Node.
  machine.search.managed_node_dir.reset();
  if (!cli_tools::where_lookup("node", machine.search)) GTEST_SKIP() << "no node on PATH";
  const NodePrereqDto got = prereq(machine);
  ASSERT_TRUE(got.status == "ok" || got.status == "too-old") << got.status;
  EXPECT_TRUE(got.version && parse_semver(*got.version));
  EXPECT_TRUE(available(machine));
}

TEST_F(AgentDetectTest, AgentProgramsAreFoundOnTheStudiosPathUnderTheirSuffixes) {
  const std::string path = (dir_ / "bin").string();
  platform::EnvReader reader = [path](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    return std::nullopt;
  };
  script(dir_ / "bin" / "codex", "exit 0");
  // The extended detection accepts a suffixed file, so claude resolves to claude.cmd. The plain
  // detection tested further down turns droid.cmd away.
  script(dir_ / "bin" / "claude.cmd", "exit 0");
  EXPECT_EQ(
      json::to_string(detect_agent_install_extended("codex", reader).value()),
      R"({"found":true,"path":")" + (dir_ / "bin" / "codex").string() + R"(","version":null})");
  EXPECT_EQ(detect_agent_install_extended("claude", reader)->path,
            (dir_ / "bin" / "claude.cmd").string());
  EXPECT_EQ(json::to_string(detect_agent_install_extended("gemini", reader).value()),
            R"({"found":false,"path":null,"version":null})");
  // A program in the managed runtime counts only when that folder is on the PATH.
  script(dir_ / "managed" / "bin" / "gemini", "exit 0");
  EXPECT_FALSE(detect_agent_install_extended("gemini", reader)->found);

  cmd::CommandTable table;
  commands::register_install_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  // Ids are matched with their case. This command also refuses copilot, which detect_agent_install
  // knows, so the two do not share one list of agents.
  for (auto id : {"copilot", "Claude"}) {
    auto answer = test::call_command(table, shell, "detect_agent_install_extended",
                                     std::string(R"({"agentId":")") + id + "\"}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, std::string("\"unknown agent id: ") + id + "\"");
  }
}

TEST_F(AgentDetectTest, EachAgentIsInstalledWhenItsOwnProgramCanBeFound) {
  script(dir_ / "bin" / "cursor-agent", "exit 0");
  script(dir_ / "bin" / "copilot", "exit 0");
  // Only the bare name counts: a ".cmd" file is no program here.
  script(dir_ / "bin" / "droid.cmd", "exit 0");
  // The studio's own Node runtime counts through the agent program search.
  script(dir_ / "managed" / "bin" / "gemini", "exit 0");
  const DetectEnv e = env();
  struct Case {
    const char* agent;
    bool installed;
  };
  // The id and the program name can differ: cursor is found through cursor-agent. Openai-compat
  // counts as installed though no script was written for it, while anthropic-compat is absent
  // until a claude program exists.
  for (const Case& c :
       {Case{"cursor", true}, Case{"copilot", true}, Case{"gemini", true}, Case{"claude", false},
        Case{"anthropic-compat", false}, Case{"droid", false}, Case{"openai-compat", true}}) {
    SCOPED_TRACE(c.agent);
    auto found = detect_agent_install(c.agent, e.search);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.installed);
  }
  // Claude's program serves the Anthropic-compatible endpoint agent too.
  script(dir_ / "bin" / "claude", "exit 0");
  EXPECT_TRUE(detect_agent_install("anthropic-compat", e.search).value());

  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  for (auto id : {"local", "Claude"}) {
    auto answer = test::call_command(table, shell, "detect_agent_install",
                                     std::string(R"({"agentId":")") + id + "\"}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, std::string("\"unknown agent id: ") + id + "\"");
  }
}

}  // namespace
}  // namespace qb::install
