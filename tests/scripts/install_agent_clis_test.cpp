// scripts/install-agent-clis.sh: when it may skip, when it must fail, and
// that a finished install is found again without touching the registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_cli.h"
#include "support/temp_dir.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

// Runs the real script under a controlled environment, so a result depends on what the script does
// rather than on the node or the settings of the machine.
class InstallAgentClisTest : public ::testing::Test {
 protected:
  InstallAgentClisTest() {
    // A PATH with what the script needs before it looks for node, and no node.
    std::filesystem::create_directories(bin_.path());
    // Bash itself is started by its full path, so it needs no link here.
    std::filesystem::create_symlink("/usr/bin/dirname", bin_ / "dirname");
  }

  // Lays `env` over the defaults below, where no value unsets a variable. If the run itself fails,
  // that is recorded as a test failure and an empty output comes back, so the caller's checks
  // still run.
  process::RunOutput run(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    process::Command command{
        .program = "/bin/bash",
        .args = {std::string(QB_SOURCE_DIR) + "/scripts/install-agent-clis.sh"}};
    // CI and the skip setting are cleared so that a developer's shell or a CI job cannot decide
    // the outcome. The "clis" folder is named but not created, which lets a test check that it
    // stays absent.
    command.env = {{"CI", std::nullopt},
                   {"QUILLBARK_SKIP_AGENT_CLIS", std::nullopt},
                   {"QUILLBARK_AGENT_CLIS_DIR", (cache_ / "clis").string()},
                   {"PATH", bin_.path().string()}};
    for (auto& [name, value] : env) {
      // Dropping the default first leaves one entry per name: {"CI", "true"} replaces the cleared
      // CI instead of standing beside it.
      std::erase_if(command.env, [&](const auto& e) { return e.first == name; });
      command.env.emplace_back(name, std::move(value));
    }
    auto output = rt::test::run_within(rt_, process::run_to_completion(command, {.limit = 30s}));
    if (!output) ADD_FAILURE() << output.error().message();
    return output ? std::move(*output) : process::RunOutput{};
  }

  rt::Runtime rt_{2};
  TempDir bin_;
  TempDir cache_;
};

TEST_F(InstallAgentClisTest, SkipsOrFailsAsAskedWhenItCannotInstall) {
  // Each case gives the exit code and the pieces of text that standard error must contain. The
  // first and last both ask to skip, but CI=true turns the code from 0 into 1.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int code;
    std::vector<const char*> says;
  } cases[] = {
      {"skip asked",
       {{"QUILLBARK_SKIP_AGENT_CLIS", "1"}},
       0,
       {"agent CLIs: skipped (QUILLBARK_SKIP_AGENT_CLIS=1); the interop tests will skip"}},
      {"no node, no skip",
       {},
       1,
       {"agent CLIs: node and npm are needed on PATH",
        "agent CLIs: set QUILLBARK_SKIP_AGENT_CLIS=1 to run the tests without them"}},
      {"skip asked under CI",
       {{"QUILLBARK_SKIP_AGENT_CLIS", "1"}, {"CI", "true"}},
       1,
       {"agent CLIs: QUILLBARK_SKIP_AGENT_CLIS=1 is ignored under CI=true: the interop tests must "
        "run there",
        "agent CLIs: node and npm are needed on PATH"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto output = run(c.env);
    EXPECT_EQ(output.status.code, c.code) << output.err;
    EXPECT_EQ(output.out, "");  // no folder for the tests to use
    for (const char* line : c.says)
      EXPECT_NE(output.err.find(line), std::string::npos) << output.err;
  }
  // The cases share one cache folder, so a single check at the end covers all of them.
  EXPECT_FALSE(std::filesystem::exists(cache_ / "clis"));
}

TEST_F(InstallAgentClisTest, FindsAFinishedInstallAgainWithoutTheRegistry) {
  // Ends the test here when there is no finished install, since the run below needs one to find.
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  const auto installed = agent_clis_dir();

  // Replaces the fixture's absent folder and its PATH without node by the real install and the
  // system's folders.
  auto output = run({{"QUILLBARK_AGENT_CLIS_DIR", installed.string()},
                     {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     // Any registry call would fail.
                     {"npm_config_registry", "http://127.0.0.1:9/"},
                     {"npm_config_offline", "true"}});

  EXPECT_EQ(output.status.code, 0) << output.err;
  // Standard output must hold the folder and a newline, nothing more; the message for people goes
  // to standard error.
  EXPECT_EQ(output.out, installed.string() + "\n");
  EXPECT_NE(output.err.find("agent CLIs: already installed in " + installed.string()),
            std::string::npos)
      << output.err;
}

}  // namespace
}  // namespace qb::test
