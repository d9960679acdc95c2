/*
 * Finds agent programs on disk and runs them as bounded child processes. resolve_agent_program
 * turns a name into a path, and a result that is not absolute means "not found" to everything that
 * calls it. run_agent_cli refuses such a result, otherwise builds the command and its PATH and
 * passes it to run_cli_bounded, which folds every kind of failure into a CliRunOutput. The
 * overloads without a ProgramSearch use the one built from this process's environment.
 */
#include "agents/cli_tools/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/text.h"

namespace qb::cli_tools {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "cli_tools";
constexpr std::uint32_t kAgentCliLimitSeconds = 60;
// 256 KiB for each stream.
constexpr std::size_t kAgentCliCap = 262144;
// How long the streams may stay open after the child itself has gone.
constexpr auto kDrainAfterExit = 3s;

constexpr std::array<std::string_view, 5> kFakeableAgents{"claude", "codex", "gemini", "copilot",
                                                          "muse"};

// A variable set to nothing counts as unset, and so does any variable when there is no reader.
std::optional<std::string> non_empty(const platform::EnvReader& env, std::string_view name) {
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// stat follows links, so a link to a program counts. The regular file test is needed because
// folders usually carry the execute bit too.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One warning per fake program: tests and the probe runner set it on
// purpose, but a user who left it set must be able to see why their agent
// program is not the one that runs.
void warn_fake_agent_once(const std::string& program) {
  static std::mutex mutex;
  // Only the last value is remembered, so the runs A, A, B, A log three warnings. The mutex guards
  // it against runs on several threads.
  static std::string last_warned;
  std::lock_guard lock(mutex);
  if (last_warned == program) return;
  last_warned = program;
  QB_WARN(kTarget, "QUILLBARK_FAKE_AGENT is set: agent programs are replaced by a test program",
          {"program", program});
}

// The local data home, where the Linux installers put what Windows keeps
// under LOCALAPPDATA.
std::optional<fs::path> local_data_home(const platform::EnvReader& env) {
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME decides
  // instead.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = non_empty(env, "HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

// Compares whole path parts, not characters: /d/node/bin/codex is inside /d/node, but
// /d/node2/codex is not, nor is /d/node itself. Links and ".." are not resolved.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_end != path.end();
}

// For the log line only; "none" covers a run that never started as well as one that ended without
// an exit code.
std::string status_text(const CliRunOutput& output) {
  if (output.timed_out) return "timed out";
  if (output.has_code) return std::to_string(output.code);
  return "none";
}

// Keeps the log line short: "mcp add quillbark -- <launcher>" is logged as "mcp add", without the
// launcher's path.
std::string first_two(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

// Leaves has_code and timed_out false, so a run that never started cannot be taken for one that
// exited with code 0.
CliRunOutput start_failure(std::string_view why) {
  return CliRunOutput{.stderr_text = fmt::format("cannot start the CLI: {}", why)};
}

}  // namespace

CliRunOutput run_cli_bounded(process::Command command, std::uint32_t limit_seconds,
                             std::size_t cap) {
  // Ending the group is the kill-on-close: at once, as closing a job does.
  command.kill_grace = 0ms;
  process::RunOptions options{
      .limit = std::chrono::seconds(limit_seconds),
      .input = std::nullopt,
      .max_output = cap,
      .output_on_timeout = true,
      .kill_group_on_exit = true,
      .drain_after_exit = kDrainAfterExit,
  };
  // Holds a placeholder error because the real result is assigned inside the try block.
  Result<process::RunOutput> run = fail(ErrorKind::Internal, "not run");
  // Exceptions end in the same answer as ordinary start errors, which lets callers do without a
  // try block of their own.
  try {
    run = rt::block_on(process::run_to_completion(std::move(command), options));
  } catch (const std::exception& e) {
    return start_failure(e.what());
  }
  if (!run) {
    const Error& error = run.error();
    return start_failure(error.context().empty() ? error.message() : error.context());
  }
  // The cap counts bytes and can cut a character in half, so the text is repaired even when the
  // child wrote valid UTF-8.
  CliRunOutput output{
      .stdout_text = process::repair_utf8(run->out),
      .stderr_text = process::repair_utf8(run->err),
      .timed_out = run->timed_out,
  };
  if (!run->timed_out && run->status.code) {
    output.has_code = true;
    output.code = *run->status.code;
  }
  return output;
}

ProgramSearch process_program_search() {
  return ProgramSearch{
      .env = platform::process_env_reader(),
      .etc_dir = "/etc",
      .managed_node_dir = managed_node_dir(),
  };
}

std::optional<fs::path> managed_node_dir() {
  auto data = platform::local_data_dir();
  if (!data) return std::nullopt;
  return *data / "node";
}

std::optional<std::string> fresh_path_from_system() {
  return platform::fresh_path(platform::process_path_sources());
}

void apply_fresh_path(process::Command& command) {
  auto path = fresh_path_from_system();
  if (!path) return;
  // Earlier PATH pairs go first, so the command carries exactly one.
  std::erase_if(command.env, [](const auto& pair) { return pair.first == "PATH"; });
  command.env.emplace_back("PATH", std::move(*path));
}

std::optional<fs::path> where_lookup(std::string_view name, const ProgramSearch& search) {
  auto path = platform::fresh_path({.etc_dir = search.etc_dir, .env = search.env});
  // The inherited PATH is used only when no fresh one could be built; the two are not joined.
  if (!path) path = search.env ? search.env("PATH") : std::nullopt;
  return platform::find_executable(name, path.value_or(""));
}

fs::path resolve_agent_program(std::string_view name, const ProgramSearch& search) {
  if (auto fake = non_empty(search.env, "QUILLBARK_FAKE_AGENT");
      fake &&
      std::find(kFakeableAgents.begin(), kFakeableAgents.end(), name) != kFakeableAgents.end()) {
    warn_fake_agent_once(*fake);
    // Returned as given, without a look at the disk; a relative value is refused later because it
    // is not absolute.
    return fs::path(*fake);
  }
  // A name with a folder part is no program name: nothing below may join it to a folder.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fs::path(name);
  if (auto found = where_lookup(name, search)) return *found;
  if (search.managed_node_dir) {
    for (const fs::path& candidate :
         {*search.managed_node_dir / "bin" / name, *search.managed_node_dir / name}) {
      if (is_executable_file(candidate)) return candidate;
    }
  }
  if (name == "cursor-agent") {
    if (auto data_home = local_data_home(search.env)) {
      fs::path candidate = *data_home / "cursor-agent" / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  // The bare name is the "not found" answer, which callers recognise with is_absolute.
  return fs::path(name);
}

fs::path resolve_agent_program(std::string_view name) {
  return resolve_agent_program(name, process_program_search());
}

CliRunOutput run_agent_cli(AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env,
                           const ProgramSearch& search) {
  const fs::path program = resolve_agent_program(program_name(cli), search);
  CliRunOutput output;
  if (!program.is_absolute()) {
    // Found on no absolute PATH entry: starting the bare name would search
    // this process's PATH, whose relative entries name the working folder.
    output = start_failure(os_error_text(ENOENT));
  } else {
    process::Command command{.program = program.string(), .args = args};
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    // Programs of the studio's own Node runtime are scripts that ask
    // `env node` for their interpreter: theirs comes first on their PATH.
    if (search.managed_node_dir && is_inside(program, *search.managed_node_dir)) {
      // The PATH the child would have had without the Node folder: the caller's pair if there is
      // one, else the inherited value. It must be read before the pairs are erased below.
      std::optional<std::string> base = search.env ? search.env("PATH") : std::nullopt;
      for (const auto& [name, value] : env)
        if (name == "PATH") base = value;
      std::string path = program.parent_path().string();
      // For /d/node/bin/codex and a base of /usr/bin this gives /d/node/bin:/usr/bin. With no base
      // the colon is left out, because an empty PATH entry means the working folder.
      if (base && !base->empty()) path += ":" + *base;
      std::erase_if(command.env, [](const auto& pair) { return pair.first == "PATH"; });
      command.env.emplace_back("PATH", std::move(path));
    }
    output = run_cli_bounded(std::move(command), kAgentCliLimitSeconds, kAgentCliCap);
  }
  // Refused starts are logged too, and of the output only its length.
  QB_INFO(kTarget,
          fmt::format("cli_tools run cli={} cmd=\"{}\" status={} stdout_len={}", cli_id(cli),
                      first_two(args), status_text(output), output.stdout_text.size()));
  return output;
}

CliRunOutput run_agent_cli(AgentCli cli, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  return run_agent_cli(cli, args, env, process_program_search());
}

// A program that is missing gives false, not an error.
Result<bool> resolve_agent_cli_path(std::string_view name, const ProgramSearch& search) {
  const fs::path program = resolve_agent_program(name, search);
  return program.is_absolute() && is_executable_file(program);
}

Result<bool> resolve_agent_cli_path(std::string_view name) {
  return resolve_agent_cli_path(name, process_program_search());
}

// Looser than resolve_agent_cli_path: a QUILLBARK_FAKE_AGENT file without the execute bit counts
// as installed here but gives false there. The error code form keeps exists from throwing.
bool agent_cli_installed(AgentCli cli, const ProgramSearch& search) {
  const fs::path program = resolve_agent_program(program_name(cli), search);
  std::error_code ec;
  return program.is_absolute() && fs::exists(program, ec);
}

bool agent_cli_installed(AgentCli cli) {
  return agent_cli_installed(cli, process_program_search());
}

}  // namespace qb::cli_tools
