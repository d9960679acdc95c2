/*
 * Holds the catalogue of agent programs to a literal table, so a change to an id, name, program,
 * label, variable, note or position fails here. Ids are also parsed back, and near misses must
 * give no program.
 */
#include "agents/cli_tools/agent_cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cli_tools {
namespace {

TEST(AgentCliCatalogue, ListsTheFiveProgramsInTheirFixedOrderWithTheirTexts) {
  struct Row {
    std::string_view id, name, program;
    std::vector<std::string_view> labels;
    std::optional<std::string_view> variable, note;
  };
  const std::vector<Row> expected{
      {"claude", "Claude Code", "claude", {".claude.json"}, "CLAUDE_CONFIG_DIR", std::nullopt},
      {"codex", "Codex", "codex", {".codex\\config.toml"}, "CODEX_HOME", std::nullopt},
      {"gemini",
       "Gemini",
       "gemini",
       {".gemini\\settings.json"},
       "GEMINI_CLI_HOME",
       "Gemini runs Quillbark tools only in folders it trusts."},
      {"copilot",
       "Copilot",
       "copilot",
       {".copilot\\mcp-config.json", ".copilot\\copilot-instructions.md"},
       "COPILOT_HOME",
       "Copilot runs Quillbark tools only when the project is set to Autonomous."},
      {"cursor", "Cursor", "cursor-agent", {}, std::nullopt, std::nullopt},
  };
  // Stops on a size mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(kAgentClis.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const AgentCli cli = kAgentClis[i];
    const Row& row = expected[i];
    EXPECT_EQ(cli_id(cli), row.id);
    EXPECT_EQ(display_name(cli), row.name);
    EXPECT_EQ(program_name(cli), row.program);
    auto labels = config_file_labels(cli);
    // Copied into a vector so that the two label lists compare by content; Cursor's is empty.
    EXPECT_EQ(std::vector<std::string_view>(labels.begin(), labels.end()), row.labels) << row.id;
    EXPECT_EQ(config_home_variable(cli), row.variable);
    EXPECT_EQ(condition_note(cli), row.note);
    // The id text must lead back to the same program, so cli_id and parse_cli_id stay inverse for
    // these rows.
    EXPECT_EQ(parse_cli_id(row.id), cli);
  }
}

TEST(AgentCliCatalogue, OnlyTheExactLowerCaseIdsNameAProgram) {
  // Neither case nor surrounding spaces are forgiven, and "cursor-agent" is a program name whose
  // id is "cursor".
  for (std::string_view text : {"Claude", "claude ", " codex", "CURSOR", "cursor-agent", ""})
    EXPECT_EQ(parse_cli_id(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace qb::cli_tools
