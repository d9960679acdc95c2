/*
 * Holds the fixed table of agent programs and answers lookups in it. Session start's refusal does
 * not read the table: it checks the text ids of kWiredSessionAgents, so a new engine has to be
 * entered in both places. The records only point at the word lists above them, which live as long
 * as the program.
 */
#include "agents/agent_programs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qb::agents {
namespace {

using Words = std::string_view;

constexpr Words kClaudeEnv[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"};
constexpr Words kCodexEnv[] = {"CODEX_HOME", "CODEX_SQLITE_HOME"};
constexpr Words kGeminiEnv[] = {"GEMINI_SYSTEM_MD"};
constexpr Words kCursorEnv[] = {"CURSOR_API_KEY"};
constexpr Words kCopilotEnv[] = {"COPILOT_GITHUB_TOKEN"};
constexpr Words kDroidEnv[] = {"FACTORY_API_KEY"};
constexpr Words kMuseEnv[] = {"MUSE_NO_AUTO_UPDATE", "MUSE_LOGIN"};

constexpr Words kClaudeStatus[] = {"auth", "status", "--json"};
constexpr Words kCodexStatus[] = {"login", "status"};
constexpr Words kGeminiStatus[] = {"--version"};
constexpr Words kCursorStatus[] = {"status"};

// The size is written out and must grow with a new record: too many records do not compile, while
// too few would leave blank ones at the end. The Anthropic-compatible endpoint shares Claude's
// program and variables but has no status command.
const std::array<AgentProgram, 9> kPrograms = {{
    {AgentId::Claude, "Claude Code", "claude", false, kClaudeEnv,
     "stream-json lines on standard output", kClaudeStatus},
    {AgentId::Codex, "Codex", "codex", true, kCodexEnv, "JSON event lines", kCodexStatus},
    {AgentId::Gemini, "Gemini CLI", "gemini", true, kGeminiEnv,
     "stream-json lines, or agent events from its ACP turn", kGeminiStatus},
    {AgentId::Cursor, "Cursor's agent", "cursor-agent", true, kCursorEnv, "stream-json lines",
     kCursorStatus},
    {AgentId::Copilot,
     "GitHub Copilot CLI",
     "copilot",
     true,
     kCopilotEnv,
     "shell JSON lines, or agent events from its ACP turn",
     {}},
    {AgentId::Droid, "Droid", "droid", true, kDroidEnv, "stream-json lines", {}},
    {AgentId::Muse,
     "Muse Code",
     "muse",
     true,
     kMuseEnv,
     "one JSON object per line, keyed by payload_type",
     {}},
    {AgentId::AnthropicCompat,
     "Anthropic-compatible endpoint",
     "claude",
     false,
     kClaudeEnv,
     "stream-json lines on standard output",
     {}},
    {AgentId::OpenaiCompat,
     "OpenAI-compatible endpoint",
     std::nullopt,
     false,
     {},
     "the streamed chat-completions answer",
     {}},
}};

}  // namespace

std::span<const AgentProgram> agent_programs() {
  return kPrograms;
}

// Searches by engine id; the pointer leads into the static table, so it stays valid and is not to
// be freed. An engine without a record gives null.
const AgentProgram* find_agent_program(AgentId agent) {
  auto it = std::ranges::find(kPrograms, agent, &AgentProgram::agent);
  return it == kPrograms.end() ? nullptr : &*it;
}

// Nothing means the engine is accepted. The match is exact, so "Claude" is refused although
// "claude" is listed.
std::optional<std::string> unwired_agent_refusal(std::string_view agent) {
  if (std::ranges::find(kWiredSessionAgents, agent) != std::end(kWiredSessionAgents))
    return std::nullopt;
  return fmt::format("agent '{}' is not wired (supported: {})", agent,
                     fmt::join(kWiredSessionAgents, ", "));
}

}  // namespace qb::agents
