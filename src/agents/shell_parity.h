#pragma once
// Shell mode: a role turn run the way the user would run the agent program in
// a terminal: its ordinary print-mode command line, the user's environment
// plus the session marker and the fresh PATH, and no studio charter. Every
// command line is checked against a fixed allow-list before anything starts,
// so no value from the turn's settings can smuggle in a flag.
//
//   ShellPosture posture = shell_posture(level, {.model = model, ...});
//   if (auto refusal = shell_turn_refusal(AgentId::Gemini, posture, prompt)) return fail(...);
//   ShellLaunch launch = shell_launch(AgentId::Gemini, posture, prompt, session_id, path);
//   ASSIGN_OR_RETURN(Launched launched, spawn_shell_parity(launch, worktree));

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch.h"
#include "core/agent_ids/agent_id.h"
#include "util/error.h"

namespace qb::agents {

inline constexpr std::string_view kShellClaudeNoStdin =
    "shell claude child has no stdin for the initialize handshake";

struct ShellSettings {
  bool plan_presenting = false;
  bool gsd_stage_start = false;
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> resume_id{};
};

// Level 0 careful, 1 balanced, 2 autonomous, 3 autonomous without bypass (night mode).
struct ShellPosture {
  int level = 0;
  ShellSettings settings{};
};

ShellPosture shell_posture(const std::optional<std::string>& permission_level,
                           ShellSettings settings);
// Night mode keeps an autonomous turn from skipping permission checks.
ShellPosture with_night_mode(ShellPosture posture, bool night_mode);

// The checks before any command line is built, in order; the refusal text, or none.
std::optional<std::string> shell_turn_refusal(AgentId engine, const ShellPosture& posture,
                                              const std::optional<std::string>& prompt);

// "claude", "gemini", "cursor-agent" or "copilot"; none for an engine without a shell mode.
std::optional<std::string> shell_program_name(AgentId engine);

// The engine's terminal command line (after the program).
std::vector<std::string> build_shell_argv(AgentId engine, const ShellPosture& posture,
                                          std::string_view prompt);

// Nothing when the list is allowed, else why not.
std::optional<std::string> validate_shell_argv(AgentId engine,
                                               const std::vector<std::string>& args);

struct ShellLaunch {
  std::vector<std::string> args;
  std::string program;
  std::map<std::string, std::string> env;
  // Only at the autonomous posture without plan presenting.
  bool bypass_allowed = false;
};

// The launch record of a turn that passed shell_turn_refusal: the command line
// (checked by validate_shell_argv), the program and the two variables.
Result<ShellLaunch> shell_launch(AgentId engine, const ShellPosture& posture,
                                 std::string_view prompt, std::string_view session_id,
                                 const std::optional<std::string>& path);

// Starts the program with all three streams piped. `options` gives the program
// search and the variables applied before the record's own.
Result<Launched> spawn_shell_parity(const ShellLaunch& launch,
                                    const std::filesystem::path& working_folder,
                                    const LaunchOptions& options = {});

}  // namespace qb::agents
