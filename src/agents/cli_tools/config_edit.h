#pragma once
// The studio's own edits of an agent program's file (the Codex approval
// value, the Copilot block, a restore) never overwrite a change another
// writer made meanwhile: Claude Code's file is edited while holding its lock
// folder, Copilot's under its flock, each waited for a bounded time; Codex
// and Gemini take no lock, so their file is read again right before the
// rename and the edit is redone from that read when it changed.
//
//   auto done = edit_config_file(guard, path, [](const std::optional<std::string>& bytes) {
//     return ConfigEdit::write(changed(*bytes));
//   });

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/cli_tools/agent_cli.h"
#include "util/error.h"

namespace qb::cli_tools {

struct WriteGuard {
  AgentCli cli = AgentCli::Codex;
  // How long a lock another program holds is waited for.
  std::chrono::milliseconds lock_wait{10000};
  // Called once when the lock is found held and the wait begins.
  std::function<void()> on_wait{};
  // The home the file must stay inside (check_config_target); empty: a file
  // the caller already placed.
  std::filesystem::path root{};
};

struct ConfigEdit {
  enum class Action : std::uint8_t { Keep, Write, Remove };
  Action action = Action::Keep;
  std::string bytes{};

  static ConfigEdit keep() { return {}; }
  static ConfigEdit write(std::string bytes) { return {Action::Write, std::move(bytes)}; }
  static ConfigEdit remove() { return {Action::Remove, {}}; }
};

// Gets the current bytes (nullopt: no file), answers what to do with them.
using ConfigEditFn = std::function<Result<ConfigEdit>(const std::optional<std::string>& bytes)>;

// Runs `edit` on the file under the program's write discipline; the edit's
// own errors pass through. The answer tells whether the file changed.
Result<bool> edit_config_file(const WriteGuard& guard, const std::filesystem::path& path,
                              const ConfigEditFn& edit);

// The sentence of a lock that stayed held.
inline constexpr std::string_view kLockedText =
    "the file stays locked by the agent program; try again when it is done";

}  // namespace qb::cli_tools
