#include "agents/bypass_guard.h"

#include <algorithm>
#include <array>
#include <utility>

#include "log/log.h"

namespace qb::agents {
namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::bypass_guard";

// Compared exactly. The later ones are the current programs' own switches for
// the same effect: Gemini's "-y", Copilot's allow-all family and autopilot.
constexpr std::array<std::string_view, 14> kSingles = {
    "bypassPermissions",
    "--dangerously-skip-permissions",
    "--dangerously-bypass-approvals-and-sandbox",
    "--full-auto",
    "danger-full-access",
    "--yolo",
    "--force",
    "--allow-all-tools",
    "--auto",
    "-y",
    "--allow-all",
    "--allow-all-paths",
    "--allow-all-urls",
    "--autopilot",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPairs = {{
    {"--approval-mode", "yolo"},
    {"--approval-mode", "never"},
    {"--approval-mode", "allow-all"},
    {"--permission-mode", "dontAsk"},
    {"--permission-mode", "auto"},
}};

bool has_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool single_hit(std::string_view arg, std::string_view pattern) {
  if (arg == pattern) return true;
  if (pattern.starts_with('-'))
    return arg.size() > pattern.size() && arg.starts_with(pattern) && arg[pattern.size()] == '=';
  // A bare value: "--mode=bypassPermissions", or quoted as mode="bypassPermissions".
  if (arg.starts_with('-') && arg.size() > pattern.size() && arg.ends_with(pattern) &&
      arg[arg.size() - pattern.size() - 1] == '=')
    return true;
  if (has_space(arg)) return false;
  std::string quoted = "=\"" + std::string(pattern) + "\"";
  return arg.ends_with(quoted);
}

}  // namespace

std::optional<std::string> find_bypass_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    for (std::string_view pattern : kSingles)
      if (single_hit(arg, pattern)) return std::string(pattern);
    for (auto [flag, value] : kPairs) {
      bool hit = (arg == flag && i + 1 < args.size() && args[i + 1] == value) ||
                 (arg.size() == flag.size() + 1 + value.size() && arg.starts_with(flag) &&
                  arg[flag.size()] == '=' && arg.ends_with(value));
      if (hit) return std::string(flag) + " " + std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> refuse_bypass_argv(const std::vector<std::string>& args, bool enabled) {
  if (!enabled) return std::nullopt;
  auto flag = find_bypass_flag(args);
  if (!flag) return std::nullopt;
  QB_WARN(kTarget, "solo beta build: the spawn argv carried a bypass flag; no process started",
          {"flag", *flag});
  return std::string(kBypassRefusal);
}

void strip_bypass_env(process::Command& command) {
  for (std::string_view name : kBypassEnvVars) {
    std::erase_if(command.env, [&](const auto& entry) { return entry.first == name; });
    std::pair<std::string, std::optional<std::string>> unset;
    unset.first.assign(name.data(), name.size());
    command.env.push_back(std::move(unset));
  }
}

}  // namespace qb::agents
