// A shell session's command line: the refusals in the order they run, with
// their exact texts, and the lines each engine and posture gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/launch.h"
#include "agents/shell_compose.h"
#include "core/command/refusal.h"

namespace qb::agents {
namespace {

using Args = std::vector<std::string>;

// The table fixes the order of the checks by giving some cases two faults and expecting the text
// of the earlier one. For Claude the model comes before effort and effort before the resume id;
// for Cursor effort comes before the model; for Codex the resume id comes before the model. Claude
// cases without a prompt get past the prompt check that stops the other engines.
TEST(ShellCompose, RefusalsAndTheirExactTexts) {
  // One past the limit of 200, so this length is refused; the next test passes a model of exactly
  // 200.
  const std::string long_model(201, 'm');
  struct Case {
    const char* name;
    AgentId engine;
    // Values are trimmed before they are judged: an effort of " high " is reported as "high", and
    // a prompt of blanks counts as none. The resume id with \x01 is written as two literals
    // because a hex escape takes in each hex digit after it, so "\x01b" would be the single
    // character 0x1b.
    ShellSessionArgs args;
    std::string text;
  } cases[] = {
      {"stage start with a prompt",
       AgentId::Gemini,
       {.initial_prompt = "hi", .stage_start = true, .stage_prompt = "stage"},
       "a GSD stage start carries no other prompt"},
      {"no prompt",
       AgentId::Cursor,
       {},
       "quillbark:shell-empty-prompt: a cursor shell turn needs "
       "the user's message"},
      {"blank prompt",
       AgentId::Codex,
       {.initial_prompt = " \n\t"},
       "quillbark:shell-empty-prompt: a codex shell turn needs the user's message"},
      {"stage start without its prompt",
       AgentId::Copilot,
       {.stage_start = true},
       "quillbark:shell-empty-prompt: a copilot shell turn needs the user's message"},
      {"stage start resuming (the prompt check comes first)",
       AgentId::Gemini,
       {.stage_start = true, .stage_prompt = "go", .resume_id = "r1"},
       "a GSD stage start never resumes a conversation"},
      {"claude stage resume",
       AgentId::Claude,
       {.stage_start = true, .resume_id = "r1"},
       "a GSD stage start never resumes a conversation"},
      {"gemini effort",
       AgentId::Gemini,
       {.initial_prompt = "hi", .effort = " high "},
       "effort \"high\" refused: Gemini has no effort flag"},
      {"cursor effort before a bad model",
       AgentId::Cursor,
       {.initial_prompt = "hi", .model = "-x", .effort = "low"},
       "effort \"low\" refused: Cursor has no effort flag"},
      {"copilot effort",
       AgentId::Copilot,
       {.initial_prompt = "hi", .effort = "max"},
       "effort \"max\" refused: Copilot has no effort flag"},
      {"claude effort is case-sensitive",
       AgentId::Claude,
       {.effort = "HIGH"},
       "effort \"HIGH\" refused: allowed levels are low, medium, high, xhigh, max"},
      {"claude model before effort",
       AgentId::Claude,
       {.model = "--danger", .effort = "huge"},
       "model \"--danger\" refused: begins with a dash: an id that resembles a CLI flag never "
       "enters the offered set"},
      {"claude effort before resume",
       AgentId::Claude,
       {.effort = "minimal", .resume_id = "-r"},
       "effort \"minimal\" refused: allowed levels are low, medium, high, xhigh, max"},
      {"model over 200 bytes",
       AgentId::Gemini,
       {.initial_prompt = "hi", .model = long_model},
       "model \"" + long_model + "\" refused: longer than the shared 200 character slug bound"},
      {"control character in a resume id",
       AgentId::Copilot,
       {.initial_prompt = "hi",
        .resume_id = "a\x01"
                     "b"},
       "resume id \"a\\u{1}b\" refused: contains a control character"},
      {"dash-led resume id",
       AgentId::Cursor,
       {.initial_prompt = "hi", .resume_id = "-x"},
       "resume id \"-x\" refused: begins with a dash: an id that resembles a CLI flag never "
       "enters the offered set"},
      {"codex resume before model",
       AgentId::Codex,
       {.initial_prompt = "hi", .model = "-m", .resume_id = "-r"},
       "resume id \"-r\" refused: begins with a dash: an id that resembles a CLI flag never "
       "enters the offered set"},
      {"codex effort list",
       AgentId::Codex,
       {.initial_prompt = "hi", .effort = "max"},
       "effort \"max\" refused: allowed levels are minimal, low, medium, high, xhigh"},
      {"codex chats are not started in this build",
       AgentId::Codex,
       {.initial_prompt = "hi", .effort = "minimal"},
       std::string(kImageOnlyRefusal)},
  };
  for (const auto& c : cases) {
    auto composed = compose_shell_turn(c.engine, "autonomous", false, c.args, "s", std::nullopt);
    // Stops the test when a case is accepted, since error() may be called only on a refused
    // result.
    ASSERT_FALSE(composed) << c.name;
    // As the page gets it: a coded refusal with its code before the sentence.
    EXPECT_EQ(cmd::refusal_text(composed.error()), c.text) << c.name;
  }
}

// Each argv is compared as a whole, order included, because a flag's value is the element after
// it. A blank optional value leaves out its flag, as the model of three spaces does in the
// plan-only case.
TEST(ShellCompose, CommandLinesPerEngineAndPosture) {
  const std::string model200(200, 'g');
  struct Case {
    const char* name;
    AgentId engine;
    // Raw text whose case and outer blanks are ignored: " Autonomous " and "AUTONOMOUS" both reach
    // the autonomous posture.
    const char* level;
    bool night;
    // Model and effort are trimmed but a prompt is passed on untouched, as " hi " shows. A prompt
    // that starts with a dash could be read as a flag, so Gemini gets it joined as --prompt=-v
    // please and Cursor gets it after a -- separator.
    ShellSessionArgs args;
    Args argv;
    // True only for autonomous with neither night mode nor plan-only. Night mode turns Claude's
    // bypassPermissions into acceptEdits, and plan-only wins over autonomous.
    bool bypass;
  } cases[] = {
      {"claude autonomous, trimmed values",
       AgentId::Claude,
       " Autonomous ",
       false,
       {.model = " opus ", .effort = " high ", .resume_id = "r1"},
       {"--print", "--output-format", "stream-json", "--input-format", "stream-json",
        "--include-partial-messages", "--verbose", "--setting-sources", "user", "--permission-mode",
        "bypassPermissions", "--permission-prompt-tool", "stdio", "--model", "opus", "--effort",
        "high", "--resume", "r1"},
       true},
      {"claude night mode lowers to accept edits",
       AgentId::Claude,
       "autonomous",
       true,
       {},
       {"--print", "--output-format", "stream-json", "--input-format", "stream-json",
        "--include-partial-messages", "--verbose", "--setting-sources", "user", "--permission-mode",
        "acceptEdits", "--permission-prompt-tool", "stdio"},
       false},
      {"claude plan-only wins",
       AgentId::Claude,
       "autonomous",
       false,
       {.model = "   ", .plan_only = true},
       {"--print", "--output-format", "stream-json", "--input-format", "stream-json",
        "--include-partial-messages", "--verbose", "--setting-sources", "user", "--permission-mode",
        "plan", "--permission-prompt-tool", "stdio"},
       false},
      {"gemini dash-led prompt, 200-byte model",
       AgentId::Gemini,
       "balanced",
       false,
       {.initial_prompt = "-v please", .model = model200},
       {"--prompt=-v please", "--output-format", "stream-json", "--skip-trust", "-m", model200},
       false},
      {"gemini autonomous",
       AgentId::Gemini,
       "AUTONOMOUS",
       false,
       {.initial_prompt = " hi ", .resume_id = "latest"},
       {"-p", " hi ", "--output-format", "stream-json", "--skip-trust", "--yolo", "--resume",
        "latest"},
       true},
      {"gemini stage prompt",
       AgentId::Gemini,
       "careful",
       false,
       {.stage_start = true, .stage_prompt = "Run the stage", .plan_only = true},
       {"-p", "Run the stage", "--output-format", "stream-json", "--skip-trust", "--approval-mode",
        "plan"},
       false},
      {"cursor dash-led prompt",
       AgentId::Cursor,
       "autonomous",
       false,
       {.initial_prompt = "-rf", .model = "composer-1", .resume_id = "c1"},
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--model",
        "composer-1", "--force", "--resume", "c1", "--", "-rf"},
       true},
      {"copilot plan",
       AgentId::Copilot,
       "autonomous",
       false,
       {.initial_prompt = "hi", .model = "gpt-5", .resume_id = "k", .plan_only = true},
       {"-p", "hi", "--output-format", "json", "--mode", "plan", "--model", "gpt-5", "--resume=k"},
       false},
  };
  for (const auto& c : cases) {
    auto composed = compose_shell_turn(c.engine, c.level, c.night, c.args, "sess", "/bin");
    ASSERT_TRUE(composed) << c.name << ": " << composed.error().message();
    EXPECT_EQ(composed->launch.args, c.argv) << c.name;
    EXPECT_EQ(composed->launch.bypass_allowed, c.bypass) << c.name;
    // Both values come from the last two arguments of the call above; at throws if a name is
    // absent, which fails the test too.
    EXPECT_EQ(composed->launch.env.at("QUILLBARK_SESSION_ID"), "sess");
    EXPECT_EQ(composed->launch.env.at("PATH"), "/bin");
    EXPECT_FALSE(composed->stdin_text);
  }
}

// Uses the unchecked composer because the checked one refuses Codex chats, as the last case of the
// refusal table shows. Each line built is then handed to the argv validator, which keeps the two
// in step.
TEST(ShellCompose, CodexLinesReadThePromptFromStandardInput) {
  struct Case {
    const char* name;
    // Already a number: 2 is autonomous, and 3 is what night mode makes of 2. Level 3 gets neither
    // the bypass flag nor a sandbox flag.
    int level;
    ShellSettings settings;
    // The closing - tells Codex to read the prompt from standard input. Read-only is asked for
    // with -s on a fresh run but with -c sandbox_mode on a resumed one, whose line starts with
    // exec resume and the id.
    Args argv;
  } cases[] = {
      {"autonomous with effort",
       2,
       {.model = "gpt-5", .effort = "minimal"},
       {"exec", "--json", "--skip-git-repo-check", "-m", "gpt-5", "-c",
        "model_reasoning_effort=\"minimal\"", "--dangerously-bypass-approvals-and-sandbox", "-"}},
      {"night-lowered: neither bypass nor sandbox",
       3,
       {},
       {"exec", "--json", "--skip-git-repo-check", "-"}},
      {"plan-only fresh",
       2,
       {.plan_presenting = true},
       {"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-"}},
      {"plan-only resuming",
       0,
       {.plan_presenting = true, .resume_id = "t1"},
       {"exec", "resume", "t1", "--json", "--skip-git-repo-check", "-c",
        "sandbox_mode=\"read-only\"", "-"}},
  };
  for (const auto& c : cases) {
    ShellPosture posture{.level = c.level, .settings = c.settings};
    auto turn =
        compose_shell_turn_unchecked(AgentId::Codex, posture, "the prompt", "s", std::nullopt);
    EXPECT_EQ(turn.launch.program, "codex");
    EXPECT_EQ(turn.launch.args, c.argv) << c.name;
    EXPECT_EQ(turn.stdin_text, "the prompt");
    EXPECT_EQ(validate_codex_shell_argv(turn.launch.args), std::nullopt) << c.name;
  }
  // An optional that holds a text is true, so these three must be refused: max is outside the
  // Codex effort levels, --yolo is not allowed, and the last line lacks the closing -.
  EXPECT_TRUE(validate_codex_shell_argv(
      {"exec", "--json", "--skip-git-repo-check", "-c", "model_reasoning_effort=\"max\"", "-"}));
  EXPECT_TRUE(
      validate_codex_shell_argv({"exec", "--json", "--skip-git-repo-check", "--yolo", "-"}));
  EXPECT_TRUE(validate_codex_shell_argv({"exec", "--json", "--skip-git-repo-check"}));
}

}  // namespace
}  // namespace qb::agents
