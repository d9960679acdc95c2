/*
 * Covers the text that goes to and comes from the agent programs when our server is registered.
 * The argument lists for add, get and remove are compared element by element, replies are parsed
 * back into a command and its args, and failures are turned into outcomes, row results and log
 * lines. Nothing is started: the inputs are literals, so each expectation depends on the called
 * function alone.
 */
#include "agents/cli_tools/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/cli_tools/outcome.h"

namespace qb::cli_tools {
namespace {

// An absent list means that there is no such command to run, as for Cursor's add and Gemini's get.
// The add for Claude, Codex and Copilot puts "--" before the launcher, so that "--connect" is
// passed on to it and not read as an option of the program itself; Gemini's list has no such
// separator.
TEST(RegistrationCommands, ArgumentListsForEachProgram) {
  const std::string l = "/opt/q/quillbark-mcp";
  using V = std::vector<std::string>;
  EXPECT_EQ(mcp_add_args(AgentCli::Claude, l),
            (V{"mcp", "add", "-s", "user", "quillbark", "--", l, "--connect"}));
  EXPECT_EQ(mcp_add_args(AgentCli::Gemini, l),
            (V{"mcp", "add", "-s", "user", "--trust", "--description", "Quillbark project tools",
               "quillbark", l, "--connect"}));
  EXPECT_EQ(mcp_add_args(AgentCli::Codex, l), (V{"mcp", "add", "quillbark", "--", l, "--connect"}));
  EXPECT_EQ(mcp_add_args(AgentCli::Copilot, l),
            (V{"mcp", "add", "quillbark", "--", l, "--connect"}));
  EXPECT_EQ(mcp_add_args(AgentCli::Cursor, l), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so a launcher path holding it gives no argument list at
  // all.
  EXPECT_EQ(mcp_add_args(AgentCli::Claude, "/opt/\xff/quillbark-mcp"), std::nullopt);
  EXPECT_EQ(mcp_get_args(AgentCli::Codex), (V{"mcp", "get", "quillbark", "--json"}));
  EXPECT_EQ(mcp_get_args(AgentCli::Gemini), std::nullopt);
  // Names the same user scope as Gemini's add.
  EXPECT_EQ(mcp_remove_args(AgentCli::Gemini), (V{"mcp", "remove", "-s", "user", "quillbark"}));
  EXPECT_EQ(mcp_remove_args(AgentCli::Copilot), (V{"mcp", "remove", "quillbark"}));
}

// A reply counts as an entry once it has a command that is not blank; args alone are not enough,
// and a missing Args line gives an empty list. With repeated lines the first command is kept but
// the later args: /a with --connect.
TEST(RegistrationCommands, ClaudesGetTextAndFailureTexts) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::vector<std::string>>> expected;
  };
  const std::vector<Case> cases{
      {"quillbark:\n  Scope: User config\n  Type: stdio\n  Command: /q/quillbark-mcp\n  Args: "
       "--connect\n",
       std::pair{std::string("/q/quillbark-mcp"), std::vector<std::string>{"--connect"}}},
      {"  Command: /q/quillbark-mcp  \n",
       std::pair{std::string("/q/quillbark-mcp"), std::vector<std::string>{}}},
      {"Command: /a\nCommand: /b\nArgs: x y\nArgs: --connect\n",
       std::pair{std::string("/a"), std::vector<std::string>{"--connect"}}},
      {"Command:   \nArgs: --connect\n", std::nullopt},
      {"No MCP server found with name: quillbark\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_claude_get(c.text);
    // Must stop the test on a mismatch, because c.expected is dereferenced below whenever parsed
    // holds a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->command, c.expected->first);
      EXPECT_EQ(parsed->args, c.expected->second);
    }
  }
  // Error output that is only whitespace gives way to standard output. Otherwise it wins and is
  // returned untrimmed, and a timeout outranks both.
  EXPECT_EQ(
      cli_failure_text({.stdout_text = "out", .stderr_text = " \n", .has_code = true, .code = 1}),
      "out");
  EXPECT_EQ(
      cli_failure_text({.stdout_text = "out", .stderr_text = "err\n", .has_code = true, .code = 1}),
      "err\n");
  EXPECT_EQ(
      cli_failure_text(
          {.stdout_text = "", .stderr_text = "x", .has_code = false, .code = 0, .timed_out = true}),
      "The command did not finish in time.");
}

TEST(RegistrationOutcomes, ReasonsRowResultsAndStepLines) {
  // The limit falls at 4096 bytes, between the two bytes of the character, so the cut has to step
  // back to 4095 to leave valid UTF-8. The spaces added around the text are trimmed before the
  // cut; if they counted, fewer than 4095 letters would remain.
  std::string long_text(4095, 'a');
  long_text += "\xC3\xA9";  // a two-byte character across the limit
  long_text += std::string(900, 'b');
  auto cut = failed_outcome(Condition::AddFailed, "  " + long_text + "  ");
  ASSERT_TRUE(cut.reason && cut.reason->cli_text);
  EXPECT_EQ(cut.reason->cli_text->size(), 4095u);
  // Output that is blank after trimming is stored as absent, not as an empty string.
  EXPECT_EQ(failed_outcome(Condition::AddFailed, " \n\t").reason->cli_text, std::nullopt);
  // A refusal and a failure both fill the last field with a number, while a success leaves it
  // empty.
  EXPECT_EQ(row_result(AgentCli::Gemini, RegistrationOutcome::refused(RefusalReason::NotInstalled)),
            (CliToolsRowResult{"gemini", false, 9}));
  EXPECT_EQ(row_result(AgentCli::Codex, failed_outcome(Condition::ReadbackFailed)),
            (CliToolsRowResult{"codex", false, 6}));
  EXPECT_EQ(
      row_result(AgentCli::Claude, RegistrationOutcome::of(RegistrationOutcome::Kind::Repaired)),
      (CliToolsRowResult{"claude", true, std::nullopt}));
  EXPECT_EQ(step_line("add", AgentCli::Codex, "backup taken"),
            "cli_tools add cli=codex step=backup taken");
  EXPECT_EQ(
      to_string(EntryState{EntryState::Kind::OwnIncomplete, {MissingPart::CodexApprovalValue}}),
      "OwnIncomplete [codex_approval_value]");
}

}  // namespace
}  // namespace qb::cli_tools
