#pragma once
// Agent sessions started by the studio's own launch code against a real
// agent program in the test sandbox: the program found as the agent, its
// child confined to the sandbox's home, no stored credential read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/claude_stdin.h"
#include "agents/cli_tools/runner.h"
#include "agents/launch.h"
#include "agents/live_sessions.h"
#include "support/agent_cli.h"

namespace qb::test::interop {

using SandboxEnv = std::vector<std::pair<std::string, std::string>>;

// The program search that finds `program` as the agent and reads no /etc.
inline cli_tools::ProgramSearch sandbox_search(const AgentSandbox& sandbox,
                                               const std::filesystem::path& program) {
  cli_tools::ProgramSearch search = cli_tools::process_program_search();
  auto inner = search.env;
  search.env = [inner, program](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLBARK_FAKE_AGENT") return program.string();
    return inner(name);
  };
  search.etc_dir = sandbox.home() / "no-etc";
  return search;
}

// Sessions launched with `o` start `program` in the sandbox with `env`.
inline void launch_in_sandbox(agents::LaunchOptions& o, const AgentSandbox& sandbox,
                              const std::filesystem::path& program, SandboxEnv env) {
  o.base_env = sandbox.command(program, {}, std::move(env)).env;
  o.search = sandbox_search(sandbox, program);
  o.env.read_credential = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::nullopt;
  };
  o.sessions_root = sandbox.home() / "sessions";
}

// Claude Code against the fake model server, its account folder `config`.
inline SandboxEnv claude_sandbox_env(const std::filesystem::path& config,
                                     const std::string& base_url,
                                     const std::string& api_key = "sk-ant-test-key") {
  return {{"CLAUDE_CONFIG_DIR", config.string()},
          {"CLAUDE_CODE_MAX_RETRIES", "0"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"ANTHROPIC_BASE_URL", base_url},
          {"ANTHROPIC_API_KEY", api_key}};
}

// Answers Claude's permission request as the user does from the chat.
inline rt::Task<bool> allow(std::shared_ptr<agents::SessionStdin> input,
                            events::PermissionRequest request) {
  auto guard = co_await input->mutex.lock();
  if (!input->pipe) co_return false;
  auto line = agents::claude_stdin_line(agents::claude_stdin::ControlResponseAllow{
      request.request_id, request.tool_use_id.empty() ? request.id : request.tool_use_id,
      request.input});
  auto written = co_await agents::write_claude_stdin_line(input->pipe, std::move(line));
  co_return written.has_value();
}

}  // namespace qb::test::interop
