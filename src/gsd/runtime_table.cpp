/*
 * Keeps the runtime rows as compile-time constants and hands out views into them: one function
 * gives the whole table as a span, the other scans it for an agent id. Neither copies a row.
 */
#include "gsd/runtime_table.h"

#include <array>

namespace qb::gsd {

namespace {

// Named arrays, because a row's span only points at its variables and does not own them.
constexpr std::array<std::string_view, 1> kClaudeEnv = {"CLAUDE_CONFIG_DIR"};
constexpr std::array<std::string_view, 1> kCodexEnv = {"CODEX_HOME"};
constexpr std::array<std::string_view, 1> kCursorEnv = {"CURSOR_CONFIG_DIR"};
constexpr std::array<std::string_view, 2> kCopilotEnv = {"COPILOT_CONFIG_DIR", "COPILOT_HOME"};

constexpr std::array<RuntimeRow, 5> kRows = {{
    {"claude", "claude", "claude", ".claude", kClaudeEnv, "--claude"},
    {"codex", "codex", "codex", ".codex", kCodexEnv, "--codex"},
    {"cursor", "cursor", "cursor", ".cursor", kCursorEnv, "--cursor"},
    {"copilot", "copilot", std::nullopt, ".copilot", kCopilotEnv, "--copilot"},
    {"gemini", "", std::nullopt, ".gemini", {}, std::nullopt},
}};

}  // namespace

std::span<const RuntimeRow> gsd_runtime_table() {
  return kRows;
}

const RuntimeRow* gsd_runtime_for(std::string_view agent_id) {
  for (const RuntimeRow& row : kRows)
    if (row.agent_id == agent_id) return &row;
  // Reached only for an unlisted id; "gemini" does find its row, with an empty runtime.
  return nullptr;
}

}  // namespace qb::gsd
