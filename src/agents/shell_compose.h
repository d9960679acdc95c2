#pragma once
// A shell session's whole command-line composition, in the order its checks
// run: the posture from the permission level (lowered by night mode), the
// prompt, the stage and resume check, the effort check, the engine's command
// line with its identifier checks, then the allow-list. The first refusal
// ends the session start before anything is spawned.
//
//   ASSIGN_OR_RETURN(ComposedShellTurn turn,
//                    compose_shell_turn(AgentId::Gemini, level, night_mode, args, id, path));
//   spawn_shell_parity(turn.launch, worktree);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/shell_parity.h"
#include "core/agent_ids/agent_id.h"
#include "util/error.h"

namespace qb::agents {

inline constexpr std::string_view kStagePromptRefusal = "a GSD stage start carries no other prompt";

// What a shell session was asked for.
struct ShellSessionArgs {
  std::optional<std::string> initial_prompt{};
  // A GSD stage start attached to the session, and its prompt.
  bool stage_start = false;
  std::optional<std::string> stage_prompt{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> resume_id{};
  bool plan_only = false;
};

// The prompt of a Codex, Gemini, Cursor or Copilot shell turn, untrimmed.
Result<std::string> shell_prompt(AgentId engine, const ShellSessionArgs& args);

// The effort levels an engine's flag takes; empty for engines without one.
std::vector<std::string_view> effort_levels(AgentId engine);

// Codex's terminal command line (after the program); the prompt goes to its
// standard input after the final "-".
std::vector<std::string> build_codex_shell_argv(const ShellPosture& posture);
// Nothing when the Codex list is allowed, else why not.
std::optional<std::string> validate_codex_shell_argv(const std::vector<std::string>& args);

struct ComposedShellTurn {
  ShellLaunch launch;
  // Codex reads its prompt from standard input.
  std::optional<std::string> stdin_text{};
};

ComposedShellTurn compose_shell_turn_unchecked(AgentId engine, const ShellPosture& posture,
                                               std::string_view prompt, std::string_view session_id,
                                               const std::optional<std::string>& path);

// `level` is the session's permission level text; `night_mode` the project's
// night-mode flag (false without a project or when it cannot be read).
Result<ComposedShellTurn> compose_shell_turn(AgentId engine, std::string_view level,
                                             bool night_mode, const ShellSessionArgs& args,
                                             std::string_view session_id,
                                             const std::optional<std::string>& path);

}  // namespace qb::agents
