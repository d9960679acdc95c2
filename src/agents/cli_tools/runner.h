#pragma once
// Finding and running agent programs and other tools as short, bounded child
// processes. Agent sessions, logins, installers, usage probes, detection and
// the registration of the tool server all go through these helpers.
//
//   auto program = resolve_agent_program("claude");       // an absolute path, or the bare name
//   process::Command command{.program = program.string(), .args = {"mcp", "list"}};
//   apply_fresh_path(command);                           // PATH as new sessions see it
//   CliRunOutput out = run_cli_bounded(std::move(command), 60, 262144);
//
// A bounded run reads /dev/null as input, keeps at most `cap` bytes of each
// stream (reading on, so the child never blocks on a full pipe), ends the
// whole process group when the child exits or the limit passes (kill-on-close:
// background processes it left die with it), and waits at most 3 s more for
// the streams of a process that left the group. Everything here blocks; call
// it from a blocking thread, with a runtime installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "platform/system_path.h"
#include "util/error.h"
#include "util/process/child.h"

namespace qb::cli_tools {

struct CliRunOutput {
  std::string stdout_text{};  // UTF-8, invalid bytes replaced; at most the cap in bytes
  // Likewise; or why the run could not happen ("cannot start the CLI: ...").
  std::string stderr_text{};
  bool has_code = false;  // the child exited by itself within the limit
  std::int32_t code = 0;  // meaningful with has_code
  bool timed_out = false;

  friend bool operator==(const CliRunOutput&, const CliRunOutput&) = default;
};

// Runs `command` within `limit_seconds`, keeping `cap` bytes per stream. Never fails.
CliRunOutput run_cli_bounded(process::Command command, std::uint32_t limit_seconds,
                             std::size_t cap);

// What program resolution reads, replaceable in tests.
struct ProgramSearch {
  // QUILLBARK_FAKE_AGENT, PATH, HOME and the XDG_* folders.
  platform::EnvReader env;
  // Holds the session files of the fresh PATH.
  std::filesystem::path etc_dir = "/etc";
  // The studio's own Node runtime, where agent programs installed through the
  // studio live; none when the data folder cannot be resolved.
  std::optional<std::filesystem::path> managed_node_dir;
};

// The search of this process.
ProgramSearch process_program_search();

// The data folder joined with "node", or none.
std::optional<std::filesystem::path> managed_node_dir();

// The fresh PATH (platform/system_path.h) of this process, or none when no
// session file sets one.
std::optional<std::string> fresh_path_from_system();

// Sets the command's PATH to the fresh PATH; without one, leaves the command alone.
void apply_fresh_path(process::Command& command);

// The first executable named `name` on the fresh PATH (else the inherited
// one), absolute entries only.
std::optional<std::filesystem::path> where_lookup(std::string_view name,
                                                  const ProgramSearch& search);

// An agent program name turned into the program to start, first match wins:
// QUILLBARK_FAKE_AGENT for claude, codex, gemini, copilot and muse (with a
// warning, once per value); the PATH search; the managed Node folder
// ("bin/<name>", then "<name>"); for cursor-agent, "cursor-agent" in the
// local data home's "cursor-agent" folder; else the bare name, which the
// bounded run refuses to start.
std::filesystem::path resolve_agent_program(std::string_view name, const ProgramSearch& search);
std::filesystem::path resolve_agent_program(std::string_view name);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Runs the program's agent CLI with `args` and `env` added to the inherited
// environment, within 60 s and 262144 bytes per stream, and logs the run.
CliRunOutput run_agent_cli(AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env,
                           const ProgramSearch& search);
CliRunOutput run_agent_cli(AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env);

// Whether the agent program can be started: its name resolves to an
// executable regular file. The program is never started to find out.
Result<bool> resolve_agent_cli_path(std::string_view name, const ProgramSearch& search);
Result<bool> resolve_agent_cli_path(std::string_view name);

// Whether the program's name resolves to an absolute path that exists.
bool agent_cli_installed(AgentCli cli, const ProgramSearch& search);
bool agent_cli_installed(AgentCli cli);

}  // namespace qb::cli_tools
