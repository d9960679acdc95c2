/*
 * Checks how a posture, an engine and a set of values become a command line, and what is refused
 * on the way. A level text turns into a number that night mode may change; the builder turns the
 * posture into argv, and an allow-list validator reads that argv back. A separate check judges the
 * values and the prompt without building anything. The last test hands a bypass argv to the spawn
 * guard, which refuses it when the launch does not allow bypass.
 */
#include "agents/shell_parity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/bypass_guard.h"

namespace qb::agents {
namespace {

using Args = std::vector<std::string>;

ShellPosture posture(int level, ShellSettings settings = {}) {
  return ShellPosture{level, std::move(settings)};
}

// Level 0 is the careful one and also where an unknown word such as wild ends up, so a misspelt
// level gains no rights. Level 2 is autonomous. Level 3 is not a step above it but autonomous
// lowered by night mode; level 1 stays at 1.
TEST(ShellPosture, LevelsNightModeAndTheBypassFlag) {
  EXPECT_EQ(shell_posture(" Autonomous ", {}).level, 2);
  EXPECT_EQ(shell_posture("balanced", {}).level, 1);
  EXPECT_EQ(shell_posture("careful", {}).level, 0);
  EXPECT_EQ(shell_posture("wild", {}).level, 0);
  EXPECT_EQ(with_night_mode(posture(2), true).level, 3);
  EXPECT_EQ(with_night_mode(posture(1), true).level, 1);

  auto autonomous = shell_launch(AgentId::Claude, posture(2), "", "s-1", std::nullopt);
  ASSERT_TRUE(autonomous);
  EXPECT_TRUE(autonomous->bypass_allowed);
  // The level is still 2 here, so the refusal of bypass below comes from plan_presenting alone.
  auto planning =
      shell_launch(AgentId::Claude, posture(2, {.plan_presenting = true}), "", "s-1", "/bin");
  ASSERT_TRUE(planning);
  EXPECT_FALSE(planning->bypass_allowed);
  EXPECT_EQ(planning->env, shell_turn_env("s-1", "/bin"));
  auto night = shell_launch(AgentId::Claude, posture(3), "", "s-1", std::nullopt);
  ASSERT_TRUE(night);
  EXPECT_FALSE(night->bypass_allowed);
  // Losing the bypass does not leave Claude without a permission mode: the argv asks for
  // acceptEdits.
  EXPECT_NE(std::ranges::find(night->args, "acceptEdits"), night->args.end());
}

// Compares the full argv for each engine at chosen postures, then feeds it to the validator. A
// builder change that the allow-list does not know therefore fails here instead of at launch.
TEST(ShellArgv, EachEngineByPosture) {
  // A shell chat reads the user's own settings, never the project's.
  const Args claude_head = {"--print",        "--output-format",   "stream-json",
                            "--input-format", "stream-json",       "--include-partial-messages",
                            "--verbose",      "--setting-sources", "user"};
  // Works on a copy of the head, so each case starts from a fresh one; tail holds what the posture
  // and the settings add.
  auto claude = [&](Args tail) {
    Args all = claude_head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The blanks around high are there to be trimmed: the expected argv has high without them.
  const ShellSettings full{.model = "opus", .effort = " high ", .resume_id = "r-1"};
  struct Case {
    const char* what;
    AgentId engine;
    // Plan presenting overrides level 2: Claude gets plan in place of bypassPermissions, Gemini
    // loses --yolo and Copilot loses --allow-all-tools.
    ShellPosture posture;
    // Empty for Claude, whose argv carries no prompt. The other engines do carry it, and a
    // dash-led -x needs its own form: --prompt=-x for Gemini and Copilot, a -- before it for
    // Cursor.
    std::string prompt;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"claude careful", AgentId::Claude, posture(0), "",
       claude({"--permission-prompt-tool", "stdio"})},
      {"claude autonomous", AgentId::Claude, posture(2, full), "",
       claude({"--permission-mode", "bypassPermissions", "--permission-prompt-tool", "stdio",
               "--model", "opus", "--effort", "high", "--resume", "r-1"})},
      {"claude night", AgentId::Claude, posture(3), "",
       claude({"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio"})},
      {"claude plan", AgentId::Claude, posture(2, {.plan_presenting = true}), "",
       claude({"--permission-mode", "plan", "--permission-prompt-tool", "stdio"})},
      {"gemini autonomous",
       AgentId::Gemini,
       posture(2, {.model = "g", .resume_id = "latest"}),
       "hi",
       {"-p", "hi", "--output-format", "stream-json", "--skip-trust", "--yolo", "-m", "g",
        "--resume", "latest"}},
      {"gemini plan dash-led",
       AgentId::Gemini,
       posture(2, {.plan_presenting = true}),
       "-x",
       {"--prompt=-x", "--output-format", "stream-json", "--skip-trust", "--approval-mode",
        "plan"}},
      {"cursor autonomous",
       AgentId::Cursor,
       posture(2, {.model = "c", .resume_id = "r"}),
       "hi",
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--model",
        "c", "--force", "--resume", "r", "hi"}},
      {"cursor plan dash-led",
       AgentId::Cursor,
       posture(0, {.plan_presenting = true}),
       "-x",
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--mode",
        "plan", "--", "-x"}},
      {"copilot autonomous",
       AgentId::Copilot,
       posture(2, {.model = "m", .resume_id = "r"}),
       "hi",
       {"-p", "hi", "--output-format", "json", "--allow-all-tools", "--model", "m", "--resume=r"}},
      {"copilot plan",
       AgentId::Copilot,
       posture(2, {.plan_presenting = true}),
       "-x",
       {"--prompt=-x", "--output-format", "json", "--mode", "plan"}},
  };
  for (const auto& c : cases) {
    const auto args = build_shell_argv(c.engine, c.posture, c.prompt);
    EXPECT_EQ(args, c.expected) << c.what;
    EXPECT_EQ(validate_shell_argv(c.engine, args), std::nullopt) << c.what;
  }
}

// A bad element is reported before an absent part: --print --permission-mode dontAsk also lacks
// its setting sources, yet the value is named. Likewise a Cursor line ending in -x is refused for
// the unguarded dash, while the same line ending in hi gets as far as the check for the fixed
// block, which fails because --trust is not there.
TEST(ShellArgv, TheAllowListRefusesWithItsTexts) {
  struct Case {
    AgentId engine;
    // For Gemini and Copilot the prompt may come as -p with a value or joined on as --prompt=, but
    // just once, and blanks do not count as a prompt.
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {AgentId::Claude,
       {"--print", "--permission-mode", "dontAsk"},
       "argv element dontAsk is not an allowed value for --permission-mode"},
      {AgentId::Claude,
       {"--print", "--dangerously-skip-permissions"},
       "argv element --dangerously-skip-permissions is not on the Claude shell allow-list"},
      {AgentId::Claude, {"--print", "--model"}, "flag --model is missing its value"},
      {AgentId::Claude,
       {"--print", "--setting-sources", "project"},
       "argv element project is not an allowed value for --setting-sources"},
      {AgentId::Claude,
       {"--print", "--verbose"},
       "the Claude shell argv is missing its setting sources"},
      {AgentId::Claude,
       {"--effort", "turbo"},
       "argv element turbo is not an allowed value for --effort"},
      {AgentId::Gemini,
       {"--output-format", "stream-json"},
       "the Gemini shell argv carries no prompt"},
      {AgentId::Gemini, {"-p", "a", "--prompt=b"}, "argv element --prompt=b is not allowed here"},
      {AgentId::Gemini, {"--prompt=  "}, "argv element --prompt=   is not allowed here"},
      {AgentId::Gemini,
       {"-p", "hi", "--approval-mode", "yolo"},
       "argv element yolo is not an allowed value for --approval-mode"},
      {AgentId::Cursor, {}, "the Cursor shell argv is empty"},
      {AgentId::Cursor, {"-p", " "}, "the Cursor shell argv carries no prompt"},
      {AgentId::Cursor,
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "-x"},
       "argv element -x is a dash-led prompt that is not preceded by \"--\""},
      {AgentId::Cursor,
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "hi"},
       "the Cursor shell argv is missing its fixed I/O block"},
      {AgentId::Cursor,
       {"-p", "--yolo", "hi"},
       "argv element --yolo is not on the Cursor shell allow-list"},
      {AgentId::Copilot,
       {"--prompt=a", "--prompt=b", "--output-format", "json"},
       "argv element --prompt=b is not allowed here"},
      {AgentId::Copilot, {"-p", "hi"}, "the Copilot shell argv is missing its fixed output block"},
      {AgentId::Copilot, {"--output-format", "json"}, "the Copilot shell argv carries no prompt"},
      {AgentId::Copilot,
       {"-p", "hi", "--output-format", "json", "--resume=-x"},
       "argv element --resume=-x is not an allowed resume id"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_shell_argv(c.engine, c.args), c.error) << c.error;
}

TEST(ShellTurn, ChecksBeforeAnyCommandLineIsBuilt) {
  struct Case {
    AgentId engine;
    ShellSettings settings;
    // An absent, an empty and a blank prompt all count as none. That is refused for Gemini, Cursor
    // and Copilot, but Claude passes without one, as the last case shows.
    std::optional<std::string> prompt;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {AgentId::Claude,
       {.gsd_stage_start = true, .resume_id = "r"},
       "hi",
       "a GSD stage start never resumes a conversation"},
      {AgentId::Gemini, {}, "   ", "gemini shell turn refused: the prompt is empty"},
      {AgentId::Cursor, {}, std::nullopt, "cursor shell turn refused: the prompt is empty"},
      {AgentId::Copilot, {}, "", "copilot shell turn refused: the prompt is empty"},
      {AgentId::Claude,
       {.effort = "turbo"},
       "hi",
       "effort \"turbo\" refused: allowed levels are low, medium, high, xhigh, max"},
      {AgentId::Gemini,
       {.effort = "low"},
       "hi",
       "effort \"low\" refused: Gemini has no effort flag"},
      {AgentId::Codex,
       {},
       "hi",
       "In this beta, Codex makes images only. Choose Claude Code for chats and seats."},
      {AgentId::Claude, {.effort = "max"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_turn_refusal(c.engine, posture(0, c.settings), c.prompt), c.error)
        << c.error.value_or("passes");
  // A flag-like model is refused by the value check before any command line exists.
  auto refusal = shell_turn_refusal(AgentId::Claude, posture(0, {.model = "--yolo"}), "hi");
  // The next line reads through the optional, so the test must stop here when it is empty.
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("begins with a dash"), std::string::npos) << *refusal;
}

TEST(ShellSpawn, TheGuardStaysOnUnlessTheLaunchAllowsBypass) {
  // The argv asks for bypassPermissions while bypass_allowed says no. The guard judges the launch
  // it is given, whatever built it, so a hand-made one like this is stopped as well.
  ShellLaunch launch{.args = {"--print", "--permission-mode", "bypassPermissions"},
                     .program = "claude",
                     .env = {{"QUILLBARK_SESSION_ID", "s-1"}},
                     .bypass_allowed = false};
  auto refused = spawn_shell_parity(launch, "/tmp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kBypassRefusal);
}

}  // namespace
}  // namespace qb::agents
