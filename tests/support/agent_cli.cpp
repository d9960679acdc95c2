/*
 * Locates the installed agent programs and builds commands that run them apart from the user's own
 * setup. find_agent_cli looks in the folder agent_clis_dir picks and, on failure, words its
 * message by the same CI and skip settings that agent_clis_may_skip reads. AgentSandbox creates
 * its folders first; each command then unsets the inherited variables that `foreign` matches,
 * points the usual folders into the sandbox and applies the caller's variables last.
 */
#include "support/agent_cli.h"

#include "support/agent_clis_lock.h"
#include "util/env/env.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qb::test {

namespace {

// A variable set to the empty string counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

// Inherited settings that would send a program elsewhere than the test's
// server, or sign it in for real.
bool foreign(std::string_view name) {
  // Matched as prefixes and by case, so "AWS_" covers AWS_PROFILE, and the proxy names are listed
  // in both spellings.
  static constexpr std::string_view kPrefixes[] = {
      "ANTHROPIC_", "CLAUDE_",     "OPENAI_",   "CODEX_",       "GEMINI_",    "GOOGLE_",
      "COPILOT_",   "GH_",         "GITHUB_",   "AZURE_",       "AWS_",       "VERTEX",
      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",     "http_proxy", "https_proxy",
      "all_proxy",  "no_proxy",    "XDG_",      "NODE_OPTIONS",
  };
  for (auto prefix : kPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::filesystem::path agent_clis_dir() {
  // An explicit folder is used as it stands, with no lock hash added.
  if (const char* dir = std::getenv("QUILLBARK_AGENT_CLIS_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  // With HOME=/home/u and no XDG_CACHE_HOME this gives /home/u/.cache/quillbark/agent-clis and
  // then the lock's hash, so a changed hash leads to a different folder and an older install is
  // not picked up.
  const std::string cache = env_or("XDG_CACHE_HOME", env_or("HOME", "/nonexistent") + "/.cache");
  return std::filesystem::path(cache) / "quillbark" / "agent-clis" / QB_AGENT_CLIS_LOCK_HASH;
}

FoundAgentCli find_agent_cli(std::string_view name) {
  const auto dir = agent_clis_dir();
  const auto program = dir / "node_modules" / ".bin" / std::string(name);
  // Needs the marker file as well as an executable program, so a program alone does not count as a
  // finished install.
  if (std::filesystem::exists(dir / ".installed") && ::access(program.c_str(), X_OK) == 0)
    return {program, {}};
  std::string missing = std::string(name) + " is not installed in " + dir.string();
  if (env_or("CI", "") == "true")
    missing +=
        ": under CI=true every agent program must be there (bash scripts/install-agent-clis.sh)";
  else if (agent_clis_may_skip())
    missing += "; skipped as QUILLBARK_SKIP_AGENT_CLIS=1 asks";
  else
    missing +=
        ": run `bash scripts/install-agent-clis.sh` (scripts/test.sh does), or set "
        "QUILLBARK_SKIP_AGENT_CLIS=1 to skip the tests that need it";
  return {{}, std::move(missing)};
}

bool agent_clis_may_skip() {
  // CI=true wins over a request to skip. The comparison is exact, so CI=1 does not count as CI
  // here.
  if (env_or("CI", "") == "true") return false;
  return env_or("QUILLBARK_SKIP_AGENT_CLIS", "") == "1";
}

AgentSandbox::AgentSandbox() {
  std::filesystem::create_directories(home());
  // Commands start in this folder, so it has to exist before one runs.
  std::filesystem::create_directories(work());
  std::filesystem::create_directories(root_ / "tmp");
}

process::Command AgentSandbox::command(const std::filesystem::path& program,
                                       std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env) const {
  process::Command command{.program = program.string(), .args = std::move(args), .cwd = work()};
  for (const auto& entry : env::entries()) {
    std::string_view text(entry);
    auto name = text.substr(0, text.find('='));
    // An entry without a value unsets the variable for the child.
    if (foreign(name)) command.env.emplace_back(std::string(name), std::nullopt);
  }
  // Removes any earlier entry of that name, including an unset one, so the last call for a name
  // wins.
  auto set = [&command](const std::string& name, std::string value) {
    std::erase_if(command.env, [&](const auto& entry) { return entry.first == name; });
    command.env.emplace_back(name, std::move(value));
  };
  const std::string home_dir = home().string();
  set("HOME", home_dir);
  set("XDG_CONFIG_HOME", home_dir + "/.config");
  set("XDG_CACHE_HOME", home_dir + "/.cache");
  set("XDG_DATA_HOME", home_dir + "/.local/share");
  set("XDG_STATE_HOME", home_dir + "/.local/state");
  // Their sockets, caches and error dumps stay in the sandbox too.
  set("TMPDIR", (root_ / "tmp").string());
  set("NO_PROXY", "127.0.0.1,localhost");
  set("no_proxy", "127.0.0.1,localhost");
  // Comes last so that a test can give back a variable dropped above, such as ANTHROPIC_BASE_URL,
  // or replace a sandbox default.
  for (auto& [name, value] : env) set(name, std::move(value));
  return command;
}

}  // namespace qb::test
