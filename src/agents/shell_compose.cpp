/*
 * Turns a session request into a checked command line for one shell turn, or answers the first
 * refusal. compose_shell_turn derives the posture from the level text and night mode, picks the
 * prompt, runs the stage, effort and identifier checks, then has compose_shell_turn_unchecked
 * build the launch, whose argv is checked once more against an allow-list. Codex has its own
 * builder and validator here and gets its prompt on standard input; the other engines go through
 * build_shell_argv and validate_shell_argv. Nothing here starts a process, and no state is kept
 * between calls.
 */
#include "agents/shell_compose.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/child_env.h"
#include "agents/launch.h"
#include "agents/session_launch.h"

namespace qb::agents {
namespace {

// The validator compares a -c value with this whole text, quotes included, so the builder and the
// validator must share the constant.
constexpr std::string_view kCodexSandbox = "sandbox_mode=\"read-only\"";
// Completed with a quoted level, as in model_reasoning_effort="high"; the validator rebuilds that
// text per level to compare.
constexpr std::string_view kCodexEffortKey = "model_reasoning_effort=";

std::string engine_word(AgentId engine) {
  switch (engine) {
    case AgentId::Codex:
      return "codex";
    case AgentId::Gemini:
      return "gemini";
    case AgentId::Cursor:
      return "cursor";
    case AgentId::Copilot:
      return "copilot";
    default:
      return std::string(to_wire(engine));
  }
}

// Used in the refusal for engines without an effort flag, which Claude and Codex never reach
// because their level lists are not empty.
std::string engine_name(AgentId engine) {
  switch (engine) {
    case AgentId::Gemini:
      return "Gemini";
    case AgentId::Cursor:
      return "Cursor";
    case AgentId::Copilot:
      return "Copilot";
    default:
      return std::string(to_wire(engine));
  }
}

// Claude is left out: its argv carries no prompt, so compose_shell_turn neither asks for one nor
// refuses when it is absent.
bool prompted(AgentId engine) {
  return engine == AgentId::Codex || engine == AgentId::Gemini || engine == AgentId::Cursor ||
         engine == AgentId::Copilot;
}

Error refusal(std::string text) {
  return Error(ErrorKind::InvalidInput, std::move(text));
}

// The match is exact, so "High" is refused where "high" passes. Engines with an empty level list
// must be turned away first, or the message would end in an empty list.
std::optional<std::string> effort_refusal(AgentId engine, std::string_view effort) {
  const auto levels = effort_levels(engine);
  if (std::ranges::find(levels, effort) != levels.end()) return std::nullopt;
  return fmt::format("effort {:?} refused: allowed levels are {}", effort, fmt::join(levels, ", "));
}

}  // namespace

// The Codex validator reads its levels from here too. Claude's levels also stand in kEfforts in
// shell_parity.cpp, so a level added only here would pass effort_refusal and then be refused by
// validate_shell_argv.
std::vector<std::string_view> effort_levels(AgentId engine) {
  if (engine == AgentId::Claude) return {"low", "medium", "high", "xhigh", "max"};
  if (engine == AgentId::Codex) return {"minimal", "low", "medium", "high", "xhigh"};
  return {};
}

// A stage start and an initial prompt exclude each other. Presence is what counts, so even an
// empty initial_prompt next to a stage start is refused.
Result<std::string> shell_prompt(AgentId engine, const ShellSessionArgs& args) {
  if (args.stage_start) {
    if (args.initial_prompt) return std::unexpected(refusal(std::string(kStagePromptRefusal)));
    return shell_prompt_check(engine_word(engine), args.stage_prompt);
  }
  return shell_prompt_check(engine_word(engine), args.initial_prompt);
}

// The order is fixed by validate_codex_shell_argv: exec, an optional resume pair, the two output
// flags, the options, then "-". Resume id abc with effort high gives exec resume abc --json
// --skip-git-repo-check -c model_reasoning_effort="high" -.
std::vector<std::string> build_codex_shell_argv(const ShellPosture& posture) {
  const auto& s = posture.settings;
  std::vector<std::string> args = {"exec"};
  if (s.resume_id) {
    args.emplace_back("resume");
    args.push_back(*s.resume_id);
  }
  args.emplace_back("--json");
  args.emplace_back("--skip-git-repo-check");
  if (s.model) {
    args.emplace_back("-m");
    args.push_back(*s.model);
  }
  if (s.effort) {
    args.emplace_back("-c");
    args.push_back(fmt::format("{}\"{}\"", kCodexEffortKey, *s.effort));
  }
  // Plan mode is tested before the level, so a plan turn at level 2 stays read-only and gets no
  // bypass flag. Levels 0, 1 and 3 add nothing here.
  if (s.plan_presenting) {
    // A resumed turn states the read-only sandbox as a -c setting, a new one as -s; the validator
    // accepts both forms.
    if (s.resume_id) {
      args.emplace_back("-c");
      args.emplace_back(kCodexSandbox);
    } else {
      args.emplace_back("-s");
      args.emplace_back("read-only");
    }
  } else if (posture.level == 2) {
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  }
  args.emplace_back("-");
  return args;
}

// The minimum of four elements is exec, the two output flags and the final "-".
std::optional<std::string> validate_codex_shell_argv(const std::vector<std::string>& args) {
  if (args.size() < 4 || args.front() != "exec" || args.back() != "-")
    return "the Codex shell argv must run \"exec\" and read its prompt from \"-\"";
  std::size_t i = 1;
  // The final "-" lies outside the range, so a flag right before it counts as missing its value
  // instead of taking "-" as one.
  const std::size_t end = args.size() - 1;
  auto not_allowed = [](std::string_view element) {
    return fmt::format("argv element {} is not on the Codex shell allow-list", element);
  };
  if (args[i] == "resume") {
    if (i + 1 >= end) return std::string("flag resume is missing its value");
    if (auto bad = check_argv_value("resume id", args[i + 1])) return bad;
    i += 2;
  }
  if (i + 1 >= end || args[i] != "--json" || args[i + 1] != "--skip-git-repo-check")
    return std::string("the Codex shell argv is missing its fixed output block");
  for (i += 2; i < end; ++i) {
    const std::string& element = args[i];
    if (element == "--dangerously-bypass-approvals-and-sandbox") continue;
    if (element != "-m" && element != "-c" && element != "-s") return not_allowed(element);
    if (i + 1 >= end) return fmt::format("flag {} is missing its value", element);
    // Stepping over the value here keeps the loop from reading it as the next flag.
    const std::string& value = args[++i];
    if (element == "-m") {
      if (auto bad = check_argv_value("model", value)) return bad;
    } else if (element == "-s") {
      if (value != "read-only")
        return fmt::format("argv element {} is not an allowed value for -s", value);
    } else if (value != kCodexSandbox) {
      const auto levels = effort_levels(AgentId::Codex);
      const bool effort = std::ranges::any_of(levels, [&](std::string_view level) {
        return value == fmt::format("{}\"{}\"", kCodexEffortKey, level);
      });
      if (!effort) return fmt::format("argv element {} is not an allowed value for -c", value);
    }
  }
  return std::nullopt;
}

// Runs no check of its own, so a caller that skips compose_shell_turn must check the request and
// the argv itself.
ComposedShellTurn compose_shell_turn_unchecked(AgentId engine, const ShellPosture& posture,
                                               std::string_view prompt, std::string_view session_id,
                                               const std::optional<std::string>& path) {
  ComposedShellTurn turn;
  // The same condition under which the builders add a bypass flag; the two must change together.
  turn.launch.bypass_allowed = posture.level == 2 && !posture.settings.plan_presenting;
  turn.launch.env = shell_turn_env(session_id, path);
  if (engine == AgentId::Codex) {
    turn.launch.program = "codex";
    turn.launch.args = build_codex_shell_argv(posture);
    turn.stdin_text = std::string(prompt);
  } else {
    turn.launch.program = shell_program_name(engine).value_or(std::string(to_wire(engine)));
    turn.launch.args = build_shell_argv(engine, posture, prompt);
  }
  return turn;
}

Result<ComposedShellTurn> compose_shell_turn(AgentId engine, std::string_view level,
                                             bool night_mode, const ShellSessionArgs& args,
                                             std::string_view session_id,
                                             const std::optional<std::string>& path) {
  const bool known = engine == AgentId::Claude || prompted(engine);
  if (!known)
    return std::unexpected(
        refusal(fmt::format("{} has no terminal-parity launch", to_wire(engine))));
  ShellSettings settings{.plan_presenting = args.plan_only,
                         .gsd_stage_start = args.stage_start,
                         .model = non_blank_text(args.model),
                         .effort = non_blank_text(args.effort),
                         .resume_id = non_blank_text(args.resume_id)};
  // Night mode is applied after the level is read: "autonomous" gives 2, which night mode turns
  // into 3, and the bypass flags are tied to 2.
  const ShellPosture posture =
      with_night_mode(shell_posture(std::string(level), std::move(settings)), night_mode);
  const auto& s = posture.settings;

  std::string prompt;
  if (prompted(engine)) {
    ASSIGN_OR_RETURN(prompt, shell_prompt(engine, args));
  }
  if (auto stage = gsd_resume_refusal(s.gsd_stage_start, s.resume_id))
    return std::unexpected(refusal(*stage));
  // Without this refusal the effort would vanish unnoticed, since build_shell_argv adds an effort
  // flag for Claude alone.
  if (s.effort && effort_levels(engine).empty())
    return std::unexpected(refusal(
        fmt::format("effort {:?} refused: {} has no effort flag", *s.effort, engine_name(engine))));

  // The identifier and effort checks in the order their flags are appended.
  std::vector<std::pair<std::string_view, std::optional<std::string>>> checks;
  // The checks run at once but their results are only queued; the loop below reports the first
  // failure. With a bad model and a bad resume id, Claude's refusal names the model and Codex's
  // the resume id.
  auto id_check = [&checks](std::string_view label, const std::optional<std::string>& value) {
    if (value) checks.emplace_back(label, check_argv_value(label, *value));
  };
  auto effort_check = [&] {
    if (s.effort) checks.emplace_back("effort", effort_refusal(engine, *s.effort));
  };
  switch (engine) {
    case AgentId::Claude:
      id_check("model", s.model);
      effort_check();
      id_check("resume id", s.resume_id);
      break;
    case AgentId::Codex:
      id_check("resume id", s.resume_id);
      id_check("model", s.model);
      effort_check();
      break;
    default:
      id_check("model", s.model);
      id_check("resume id", s.resume_id);
      break;
  }
  for (const auto& [label, failed] : checks)
    if (failed) return std::unexpected(refusal(*failed));

  // This build runs Codex for images only; its chat line is composed but never started.
  if (is_image_only_agent(engine)) return std::unexpected(refusal(std::string(kImageOnlyRefusal)));

  ComposedShellTurn turn = compose_shell_turn_unchecked(engine, posture, prompt, session_id, path);
  // The finished list is checked even though its parts were, so a flag added to a builder but not
  // to its validator ends in a refusal here.
  const auto rejected = engine == AgentId::Codex ? validate_codex_shell_argv(turn.launch.args)
                                                 : validate_shell_argv(engine, turn.launch.args);
  if (rejected) return std::unexpected(refusal(*rejected));
  return turn;
}

}  // namespace qb::agents
