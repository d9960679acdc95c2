#pragma once
// The real agent programs (Claude Code, Codex, Gemini CLI, Copilot CLI) at the
// versions scripts/install-agent-clis.sh pins, and a confined place to run them.
//
//   TEST(ClaudeCode, ...) {
//     QB_REQUIRE_AGENT_CLI(claude, "claude");   // skips or fails when not installed
//     AgentSandbox sandbox;
//     auto command = sandbox.command(claude, {"-p", "Say hello"}, {{"ANTHROPIC_BASE_URL", url}});
//
// A missing program fails the test, unless QUILLBARK_SKIP_AGENT_CLIS=1 asks to
// skip it; under CI=true it always fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "util/process/child.h"

namespace qb::test {

// $QUILLBARK_AGENT_CLIS_DIR, else the folder the install script uses for this
// checkout's lock.
std::filesystem::path agent_clis_dir();

struct FoundAgentCli {
  std::filesystem::path path{};  // empty when not installed
  std::string missing{};         // why, and what to do about it
};

// `name` as in node_modules/.bin: "claude", "codex", "gemini", "copilot".
FoundAgentCli find_agent_cli(std::string_view name);

// True when a missing program may skip its tests rather than fail them.
bool agent_clis_may_skip();

// A private home, working folder and temporary folder. Commands made here see none of this
// machine's agent settings, keys or proxies, so they reach only the servers a
// test names.
class AgentSandbox {
 public:
  AgentSandbox();

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path work() const { return root_ / "work"; }

  process::Command command(const std::filesystem::path& program, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) const;

 private:
  TempDir root_;
};

}  // namespace qb::test

#define QB_REQUIRE_AGENT_CLI(path_var, name)                                             \
  std::filesystem::path path_var;                                                        \
  if (auto qb_found_cli = ::qb::test::find_agent_cli(name); qb_found_cli.path.empty()) { \
    if (::qb::test::agent_clis_may_skip()) {                                             \
      GTEST_SKIP() << qb_found_cli.missing;                                              \
    } else {                                                                             \
      FAIL() << qb_found_cli.missing;                                                    \
    }                                                                                    \
  } else {                                                                               \
    path_var = qb_found_cli.path;                                                        \
  }
