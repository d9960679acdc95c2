/*
 * Turns an agent id into a finished global npm install or a single error. An id is first checked
 * against the agents that npm does not serve, then against the npm package table, so a refused id
 * starts no process and reports no phase. A probe then decides between the machine's npm and a
 * managed runtime, and that choice sets the npm path, the child's PATH and the prefix override
 * used by the final run. Each reason for rejecting the machine's npm leads to the managed runtime
 * instead of an error; failures after that point go back to the caller.
 */
#include "agents/install/agent_install.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

#include "agents/child_env.h"
#include "log/log.h"
#include "platform/system_path.h"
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

constexpr std::string_view kTarget = "install";

// The minimums are the packages' own "engines" fields at the pinned versions;
// Copilot CLI declares none, and its loader needs import.meta.resolve, which
// Node has unflagged from 18.19.0 on (18.18.2 cannot start it).
constexpr std::array<NpmPackage, 4> kPackages{{
    {"claude", "@anthropic-ai/claude-code", "18.0.0"},
    {"codex", "@openai/codex", "16.0.0"},
    {"gemini", "@google/gemini-cli", "20.0.0"},
    {"copilot", "@github/copilot", "18.19.0"},
}};

// Each pair is an agent id and the full sentence that goes back unchanged as the InvalidInput
// error text, so the wording here is what the caller receives.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kOwnInstallers{{
    {"cursor",
     "The Cursor CLI installs through the installer on Cursor's web site, not through npm. Run "
     "`curl https://cursor.com/install -fsS | bash` (or the PowerShell equivalent)."},
    {"droid",
     "Droid (the Factory CLI) installs through Factory's own installer, not through npm. See "
     "https://docs.factory.ai/cli/getting-started/quickstart to install."},
    {"muse",
     "Muse Code installs via Meta's own installer, not npm. In PowerShell, run "
     "`irm https://developers.meta.com/install.ps1 | iex`, or see https://developers.meta.com "
     "to install."},
}};

// npm waits for as long as the install takes.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);
constexpr std::chrono::milliseconds kPrefixLimit = 30s;

// The sink is a std::function and may be empty; calling an empty one would throw
// std::bad_function_call.
void send(const InstallEnv& env, std::string_view phase) {
  if (env.phase) env.phase(phase);
}

// Empty text counts as blank too. The cast matters because std::isspace is undefined for negative
// char values, which bytes above 127 can be.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

// Runs a command whose answer is a line or so: output is capped at 64 KiB and the caller picks the
// time limit. The long npm install does not go through here.
rt::Task<Result<process::RunOutput>> run_short(process::Command command,
                                               std::chrono::milliseconds limit) {
  command.kill_grace = 0ms;
  auto running = process::run_to_completion(std::move(command), {.limit = limit,
                                                                 .max_output = 65536,
                                                                 .kill_group_on_exit = true,
                                                                 .drain_after_exit = 1s});
  co_return co_await std::move(running);
}

// A folder npm writes into must be writable where it exists already.
bool npm_prefix_writable(const fs::path& prefix) {
  // An empty answer from npm becomes an empty path, which is not absolute, so it is refused here
  // along with relative ones.
  if (!prefix.is_absolute() || ::access(prefix.c_str(), W_OK) != 0) return false;
  // A missing subfolder is accepted, since the prefix above it is writable. One that exists must
  // be writable itself: a user-owned prefix with a root-owned lib/node_modules is refused.
  for (const fs::path& sub : {prefix / "bin", prefix / "lib", prefix / "lib" / "node_modules"}) {
    std::error_code ec;
    if (fs::exists(sub, ec) && ::access(sub.c_str(), W_OK) != 0) return false;
  }
  return true;
}

// The machine's npm when its Node meets the minimum and its global folder can
// be written; none otherwise. `path` is the PATH npm's children get.
rt::Task<std::optional<fs::path>> usable_machine_npm(NpmPackage package, InstallEnv env,
                                                     std::optional<std::string> path) {
  const fs::path node = cli_tools::resolve_agent_program("node", env.search);
  // Anything but an absolute path counts as having no usable Node.
  if (!node.is_absolute()) co_return std::nullopt;
  process::Command probe{.program = node.string(), .args = {"--version"}};
  if (path) probe.env.emplace_back("PATH", *path);
  auto probing = run_short(std::move(probe), env.probe_limit);
  auto ran = co_await std::move(probing);
  // The exit code is optional and is absent when a signal ended the process; an absent code also
  // compares unequal to 0, so that case is rejected here as well.
  if (!ran || ran->status.code != 0 || ran->out.empty()) co_return std::nullopt;
  const auto version = parse_node_version(process::repair_utf8(ran->out));
  const auto minimum = parse_semver(package.node_minimum);
  // The minimum itself passes: for copilot, 18.19.0 compares equal and is kept, while 18.18.2
  // compares lower and is refused. A version that cannot be parsed is treated like one that is too
  // old.
  if (!version || !minimum || compare_semver(*version, *minimum) < 0) {
    QB_INFO(kTarget, "agent_install_run: the machine's Node is too old for the package",
            {"agent_id", package.agent_id}, {"node", ran->out.empty() ? "" : trimmed(ran->out)},
            {"minimum", package.node_minimum});
    co_return std::nullopt;
  }
  auto npm = platform::find_executable("npm", path.value_or(""));
  if (!npm) co_return std::nullopt;
  process::Command prefix{.program = npm->string(), .args = {"prefix", "-g"}};
  // npm is itself a Node script, so the PATH it is given decides which Node runs it.
  if (path) prefix.env.emplace_back("PATH", *path);
  auto asking = run_short(std::move(prefix), kPrefixLimit);
  auto asked = co_await std::move(asking);
  if (!asked || asked->status.code != 0) co_return std::nullopt;
  // npm ends its answer with a newline; left in place, it would become part of the folder name and
  // the access check would fail.
  const fs::path global = trimmed(process::repair_utf8(asked->out));
  if (!npm_prefix_writable(global)) {
    QB_INFO(kTarget, "agent_install_run: npm's global folder is not writable",
            {"agent_id", package.agent_id}, {"prefix", global.string()});
    co_return std::nullopt;
  }
  co_return *npm;
}

}  // namespace

InstallEnv process_install_env(std::optional<NodeRelease> release, PhaseSink phase) {
  return InstallEnv{.search = cli_tools::process_program_search(),
                    .release = release ? std::move(*release) : pinned_node_release(),
                    .phase = std::move(phase)};
}

std::optional<NpmPackage> npm_package_of(std::string_view agent_id) {
  // The returned copy holds views of string literals, so it stays valid for the life of the
  // program.
  for (const NpmPackage& package : kPackages)
    if (package.agent_id == agent_id) return package;
  return std::nullopt;
}

rt::Task<Result<void>> agent_install_run(std::string agent_id, InstallEnv env) {
  for (const auto& [id, sentence] : kOwnInstallers)
    if (id == agent_id) co_return fail(ErrorKind::InvalidInput, std::string(sentence));
  const auto package = npm_package_of(agent_id);
  if (!package)
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("agent_install_run: unsupported agent: {}", agent_id));
  const std::vector<std::string> args{"install", "-g", std::string(package->package)};
  send(env, "checking");

  // With no value here, the children get no PATH entry added to their environment.
  std::optional<std::string> path = agents::refreshed_path_env(env.search);
  auto choosing = usable_machine_npm(*package, env, path);
  std::optional<fs::path> npm = co_await std::move(choosing);
  std::string npm_text = "npm";
  std::optional<std::string> prefix;
  if (!npm) {
    ManagedNodeEnv node{.node_dir = env.search.managed_node_dir,
                        .release = env.release,
                        .phase = env.phase};
    auto ensuring = ensure_managed_node(std::move(node));
    CO_ASSIGN_OR_RETURN(std::string dir, co_await std::move(ensuring));
    const fs::path managed_npm = fs::path(dir) / "bin" / "npm";
    std::error_code ec;
    // Setting up the runtime is skipped when bin/node is present, so a folder lacking npm can get
    // this far. bin/npm is normally a link into lib/, and fs::exists follows it, so a dangling
    // link counts as missing too.
    if (!fs::exists(managed_npm, ec))
      co_return fail(ErrorKind::NotFound, "managed Node is missing bin/npm after install");
    npm = managed_npm;
    npm_text = managed_npm.string();
    // Set only on the managed route, so its presence also tells the later steps which npm was
    // chosen.
    prefix = dir;
    // The runtime was just put in place: its bin/ leads the PATH now.
    path = agents::refreshed_path_env(env.search);
  }
  QB_INFO(kTarget, "agent_install_run: installing CLI", {"agent_id", agent_id},
          {"npm", npm_text}, {"args", fmt::format("{}", fmt::join(args, " "))},
          {"managed", prefix ? "true" : "false"});
  send(env, "installing-cli");

  process::Command command{.program = npm->string(), .args = args};
  if (path) command.env.emplace_back("PATH", *path);
  // npm reads npm_config_* variables as settings, and they outrank its npmrc files, so a prefix
  // configured by the user cannot redirect this install away from the runtime folder.
  if (prefix) command.env.emplace_back("npm_config_prefix", *prefix);
  auto installing = process::run_to_completion(std::move(command),
                                               {.limit = kNoLimit, .kill_group_on_exit = true});
  auto ran = co_await std::move(installing);
  // No run result at all is reported apart from a run that ended badly, which is handled next.
  if (!ran)
    co_return fail(ErrorKind::Io, fmt::format("spawn {} failed: {}", npm_text, ran.error().message()));
  if (ran->status.code != 0) {
    const std::string err = process::repair_utf8(ran->err);
    // stderr is preferred for the message; stdout stands in when stderr holds nothing but
    // whitespace.
    const std::string detail = blank(err) ? process::repair_utf8(ran->out) : err;
    // An exit code of 1 reads "(exit 1)", while a process ended by signal 9 reads "(exit signal
    // 9)".
    const std::string code = ran->status.code ? std::to_string(*ran->status.code)
                                              : fmt::format("signal {}", ran->status.signal.value_or(0));
    const std::string message = fmt::format("npm install -g failed (exit {}): {}", code, detail);
    QB_WARN(kTarget, "agent_install_run: subprocess failed", {"agent_id", agent_id},
            {"error", message});
    co_return fail(ErrorKind::Io, message);
  }
  // Sent only after exit code 0; a failed install leaves "installing-cli" as the last phase, and
  // the caller learns the outcome from the result.
  send(env, "done");
  QB_INFO(kTarget, "agent_install_run: install succeeded", {"agent_id", agent_id});
  co_return Result<void>{};
}

}  // namespace qb::install
