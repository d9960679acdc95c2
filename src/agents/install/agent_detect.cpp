/*
 * Finds agent programs and Node.js by path lookups, and for Node.js also by a time-limited run
 * with --version. The probing functions get their search settings or PATH reader as arguments, and
 * the command wrappers at the end pass in those of the process. A program that is absent or does
 * not run comes back as an ordinary result, while an unknown agent id is an error.
 */
#include "agents/install/agent_detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/semver.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::install {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `program --version` within the limit, on the fresh PATH.
rt::Task<Result<process::RunOutput>> run_version(fs::path program, DetectEnv env) {
  process::Command command{.program = program.string(), .args = {"--version"}};
  command.kill_grace = 0ms;
  if (auto path = platform::fresh_path({.etc_dir = env.search.etc_dir, .env = env.search.env}))
    command.env.emplace_back("PATH", *path);
  // The task is named before it is awaited, as g++ 12 mishandles temporaries inside co_await. The
  // callers below do the same.
  auto running = process::run_to_completion(std::move(command), {.limit = env.limit,
                                                                 .max_output = 65536,
                                                                 .kill_group_on_exit = true,
                                                                 .drain_after_exit = 1s});
  co_return co_await std::move(running);
}

}  // namespace

DetectEnv process_detect_env() {
  // The time limit keeps its default of five seconds.
  return DetectEnv{.search = cli_tools::process_program_search()};
}

rt::Task<bool> node_available(DetectEnv env) {
  const fs::path program = cli_tools::resolve_agent_program("node", env.search);
  // A bare name was found on no absolute PATH entry.
  if (!program.is_absolute()) co_return false;
  auto running = run_version(program, env);
  auto ran = co_await std::move(running);
  // A clean exit is not enough: a program that prints nothing does not count as Node.
  co_return ran && ran->status.code == 0 && !ran->out.empty();
}

rt::Task<NodePrereqDto> node_prereq_check(DetectEnv env) {
  // The machine's own Node only: the managed runtime is left out of the search.
  env.search.managed_node_dir.reset();
  auto found = cli_tools::where_lookup("node", env.search);
  if (!found) found = cli_tools::where_lookup("node.cmd", env.search);
  if (!found) co_return NodePrereqDto{.status = "missing"};
  auto running = run_version(*found, env);
  auto ran = co_await std::move(running);
  // A program can be found by the lookup and still be gone when it is started, which counts as
  // missing. Other failures to run say nothing about the version, hence unknown.
  if (!ran)
    co_return NodePrereqDto{.status =
                                ran.error().kind() == ErrorKind::NotFound ? "missing" : "unknown"};
  if (ran->status.code != 0) co_return NodePrereqDto{.status = "unknown"};
  auto version = parse_node_version(process::repair_utf8(ran->out));
  if (!version) co_return NodePrereqDto{.status = "unknown"};
  // Rebuilt from the parsed parts, with the separators only where a part exists: 21, 0, 0 and the
  // pre-release "rc.1" give "21.0.0-rc.1".
  const std::string text =
      fmt::format("{}.{}.{}{}{}{}{}", version->major, version->minor, version->patch,
                  version->pre_release.empty() ? "" : "-", version->pre_release,
                  version->build.empty() ? "" : "+", version->build);
  // The minimum itself passes: 20.0.0 is ok and 18.19.0 is too old. kNodeMinimum must stay a valid
  // version, because its parse result is used without a check.
  const bool old = compare_semver(*version, *parse_semver(kNodeMinimum)) < 0;
  co_return NodePrereqDto{.status = old ? "too-old" : "ok", .version = text};
}

Result<DetectResult> detect_agent_install_extended(std::string_view agent_id,
                                                   const platform::EnvReader& path_env) {
  if (agent_id != "claude" && agent_id != "codex" && agent_id != "gemini")
    return fail(ErrorKind::InvalidInput, fmt::format("unknown agent id: {}", agent_id));
  // An empty reader or an unset PATH both end as an empty search path.
  const auto path = path_env ? path_env("PATH") : std::nullopt;
  // The suffix is the outer loop, so a bare name in a late PATH folder wins over an .exe in an
  // early one.
  for (std::string_view suffix : {"", ".exe", ".cmd", ".bat"}) {
    if (auto found = platform::find_executable(std::string(agent_id) + std::string(suffix),
                                               path.value_or("")))
      return DetectResult{.found = true, .path = found->string()};
  }
  return DetectResult{};
}

// Several ids can share a program: anthropic-compat needs claude. An empty program name marks an
// agent that needs none.
Result<bool> detect_agent_install(std::string_view agent_id,
                                  const cli_tools::ProgramSearch& search) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPrograms = {{
      {"claude", "claude"},
      {"codex", "codex"},
      {"gemini", "gemini"},
      {"cursor", "cursor-agent"},
      {"droid", "droid"},
      {"copilot", "copilot"},
      {"muse", "muse"},
      {"anthropic-compat", "claude"},
      {"openai-compat", ""},
  }};
  const auto* entry =
      std::ranges::find(kPrograms, agent_id, &std::pair<std::string_view, std::string_view>::first);
  if (entry == kPrograms.end())
    return fail(ErrorKind::InvalidInput, fmt::format("unknown agent id: {}", agent_id));
  const std::string_view program = entry->second;
  // Must come before the lookups, which would otherwise search for an empty name.
  if (program.empty()) return true;
  // The studio's own PATH, as detect_agent_install_extended searches it; then
  // the install folders the agent program search knows.
  const auto path = search.env ? search.env("PATH") : std::nullopt;
  if (platform::find_executable(program, path.value_or(""))) return true;
  // The search hands back the bare name when it finds nothing, so a different path means a hit.
  return cli_tools::resolve_agent_program(program, search) != fs::path(program);
}

rt::Task<Result<bool>> detect_agent_install_command(std::string agent_id) {
  co_return detect_agent_install(agent_id, cli_tools::process_program_search());
}

// Node that is absent or fails to run gives the value false, not an error.
rt::Task<Result<bool>> node_detect() {
  auto probing = node_available(process_detect_env());
  co_return co_await std::move(probing);
}

rt::Task<Result<NodePrereqDto>> node_prereq_check_command() {
  auto checking = node_prereq_check(process_detect_env());
  co_return co_await std::move(checking);
}

// Searches the PATH alone, so an agent found only in an install folder is reported as not found
// here, while detect_agent_install_command says true.
rt::Task<Result<DetectResult>> detect_agent_install_extended_command(std::string agent_id) {
  co_return detect_agent_install_extended(agent_id, platform::process_env_reader());
}

}  // namespace qb::install
