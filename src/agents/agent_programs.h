#pragma once
// The agent programs a session drives, one record each: how the program is
// started, what the studio hands it and what it reads back. The command lines
// themselves are built by launch.h and shell_parity.h; this table is what
// session start and the sign-in probes consult to know which program belongs
// to an engine.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/agent_ids/agent_id.h"

namespace qb::agents {

struct AgentProgram {
  AgentId agent;
  std::string_view display_name;
  // The program word; none for an engine that runs no program.
  std::optional<std::string_view> program;
  // Started through its npm shim (otherwise found by the agent-program lookup
  // or, for the endpoints, not started at all).
  bool npm_shim = false;
  // Variables the studio sets for it, besides the common child environment.
  std::span<const std::string_view> env;
  // What the studio reads from it.
  std::string_view output;
  // The command that tells whether it is signed in; empty when there is none.
  std::span<const std::string_view> status_command;
};

// Claude Code, Codex, Gemini CLI, Cursor's agent, GitHub Copilot CLI, Droid,
// Muse Code, and the Anthropic- and OpenAI-compatible endpoints.
std::span<const AgentProgram> agent_programs();
const AgentProgram* find_agent_program(AgentId agent);

// The engines a session can start, in the order the refusal lists them.
inline constexpr std::string_view kWiredSessionAgents[] = {
    "claude",  "codex", "gemini",           "cursor",       "droid",
    "copilot", "muse",  "anthropic-compat", "openai-compat"};

// "agent '{agent}' is not wired (supported: ...)" for any other engine id.
std::optional<std::string> unwired_agent_refusal(std::string_view agent);

}  // namespace qb::agents
