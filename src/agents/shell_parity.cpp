/*
 * Turns a permission level and settings into a posture, builds each engine's argument list from
 * it, checks that list against a per-engine allow-list and starts the process. build_shell_argv
 * reads the posture, validate_shell_argv walks the result through FlagRules, and shell_launch
 * joins both into one ShellLaunch. spawn_shell_parity takes a finished launch, tests it for bypass
 * flags, finds the program, merges the environment and spawns with standard input piped. Builder
 * and validator mirror each other: a flag added to the builder alone makes the launch fail its
 * check.
 */
#include "agents/shell_parity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "agents/bypass_guard.h"
#include "agents/child_env.h"
#include "agents/npm_shim.h"
#include "log/log.h"

namespace qb::agents {
namespace {

constexpr std::string_view kTarget = "spawn";
// Claude's levels, read by both shell_turn_refusal and the argv validator.
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};
constexpr std::string_view kPromptEq = "--prompt=";

// A command-line parser could take such a prompt for a flag, so the builders and validators treat
// it separately.
bool dash_led(std::string_view prompt) {
  return prompt.starts_with('-');
}

// Empty text counts as blank too, since all_of holds on an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which bytes of non-ASCII text can
// become.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// " Autonomous " becomes "autonomous"; text of spaces alone becomes empty.
std::string lowered_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string engine_word(AgentId engine) {
  switch (engine) {
    case AgentId::Claude:
      return "Claude";
    case AgentId::Gemini:
      return "Gemini";
    case AgentId::Cursor:
      return "Cursor";
    case AgentId::Copilot:
      return "Copilot";
    default:
      return "agent";
  }
}

std::string not_on_list(std::string_view element, AgentId engine) {
  return fmt::format("argv element {} is not on the {} shell allow-list", element,
                     engine_word(engine));
}
std::string missing_value(std::string_view flag) {
  return fmt::format("flag {} is missing its value", flag);
}
std::string bad_value(std::string_view value, std::string_view flag) {
  return fmt::format("argv element {} is not an allowed value for {}", value, flag);
}
std::string not_here(std::string_view element) {
  return fmt::format("argv element {} is not allowed here", element);
}

// Walks a flag list: free-standing flags, flags with one value, and the
// per-engine handling of anything else. Returns the first refusal.
struct FlagRules {
  // Flags that stand without a value; the walk moves on by one element after them.
  std::vector<std::string_view> alone;
  // flag -> check of its value (the refusal text, or none)
  std::vector<std::pair<std::string_view, std::function<std::optional<std::string>(
                                              std::string_view flag, std::string_view value)>>>
      valued;
  // The answer has two layers. An empty outer optional means the element is unknown and the walk
  // refuses it; a set outer with an empty inner accepts it; an inner text is the refusal.
  std::function<std::optional<std::optional<std::string>>(std::string_view element)> other;
};

// Only the first `end` elements are looked at, which lets the Cursor case keep its trailing prompt
// out of the walk. The walk refuses what it does not know but does not notice what is absent, and
// it lets flags repeat, so required flags are tested by the caller.
std::optional<std::string> walk(const std::vector<std::string>& args, std::size_t end,
                                AgentId engine, const FlagRules& rules) {
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& element = args[i];
    if (std::ranges::find(rules.alone, element) != rules.alone.end()) continue;
    auto valued =
        std::ranges::find_if(rules.valued, [&](const auto& rule) { return rule.first == element; });
    if (valued != rules.valued.end()) {
      // The bound is `end`, not the list's size, so a flag cannot take an element beyond the range
      // as its value.
      if (i + 1 >= end) return missing_value(element);
      if (auto refusal = valued->second(element, args[i + 1])) return refusal;
      ++i;
      continue;
    }
    if (rules.other)
      if (auto handled = rules.other(element)) {
        if (*handled) return *handled;
        continue;
      }
    return not_on_list(element, engine);
  }
  return std::nullopt;
}

// The returned check keeps a copy of the list but not of the characters behind its views. The
// allowed words must therefore outlive it, as string literals and kEfforts do.
auto fixed(std::vector<std::string_view> allowed) {
  return [allowed = std::move(allowed)](std::string_view flag,
                                        std::string_view value) -> std::optional<std::string> {
    if (std::ranges::find(allowed, value) != allowed.end()) return std::nullopt;
    return bad_value(value, flag);
  };
}

auto checked(std::string_view label) {
  return
      [label](std::string_view, std::string_view value) { return check_argv_value(label, value); };
}

// The prompt of Gemini and Copilot: "-p" with a value or one "--prompt=" element.
struct PromptRule {
  // Set by the first accepted prompt. A second one is then refused in either form, and the
  // validator reads the flag after the walk to learn whether there was a prompt.
  bool seen = false;
  // The "--prompt=" form exists for dash-led prompts; "-p" takes no such value.
  std::optional<std::string> take(std::string_view element, std::string_view prompt,
                                  bool dash_allowed) {
    // "-p" followed by "-x" is refused, while "--prompt=-x" passes. A blank prompt is refused in
    // both forms.
    if (seen || blank(prompt) || (!dash_allowed && dash_led(prompt))) return not_here(element);
    seen = true;
    return std::nullopt;
  }
};

}  // namespace

// Text other than "autonomous" or "balanced", a missing level included, falls to 0, so a
// misspelled level never grants more. Case and outer spaces do not count: " Autonomous" gives 2.
// Level 3 does not come from here, only from with_night_mode.
ShellPosture shell_posture(const std::optional<std::string>& permission_level,
                           ShellSettings settings) {
  const std::string level = lowered_trimmed(permission_level.value_or(""));
  ShellPosture posture{.level = level == "autonomous" ? 2
                                : level == "balanced" ? 1
                                                      : 0,
                       .settings = std::move(settings)};
  return posture;
}

// Touches level 2 alone. The resulting 3 does not rank above 2: it is the level without bypass
// flags, so code must compare levels for equality and not with "at least 2".
ShellPosture with_night_mode(ShellPosture posture, bool night_mode) {
  if (posture.level == 2 && night_mode) posture.level = 3;
  return posture;
}

// No value means the engine cannot be launched by shell_launch; that includes Codex, whose command
// line is composed in shell_compose.cpp.
std::optional<std::string> shell_program_name(AgentId engine) {
  switch (engine) {
    case AgentId::Claude:
      return "claude";
    case AgentId::Gemini:
      return "gemini";
    case AgentId::Cursor:
      return "cursor-agent";
    case AgentId::Copilot:
      return "copilot";
    default:
      return std::nullopt;
  }
}

// Judges a turn from its posture and prompt without building an argv. The first refusal wins, in
// this order: stage with resume, empty prompt, effort, model, resume id, image-only agent, unknown
// engine.
std::optional<std::string> shell_turn_refusal(AgentId engine, const ShellPosture& posture,
                                              const std::optional<std::string>& prompt) {
  const auto& s = posture.settings;
  if (auto refusal = gsd_resume_refusal(s.gsd_stage_start, s.resume_id)) return refusal;
  // Claude is missing here, so an empty prompt does not refuse a Claude turn.
  const bool prompted =
      engine == AgentId::Gemini || engine == AgentId::Cursor || engine == AgentId::Copilot;
  std::string word = engine_word(engine);
  if (prompted && !non_blank_text(prompt)) {
    std::string lower = word;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower + " shell turn refused: the prompt is empty";
  }
  if (s.effort) {
    if (engine == AgentId::Claude) {
      // An effort that non_blank_text drops becomes an empty word, which is not among the levels,
      // so it is refused. The message quotes the effort as it was given.
      const auto trimmed = non_blank_text(s.effort).value_or("");
      if (std::ranges::find(kEfforts, trimmed) == kEfforts.end())
        return fmt::format("effort {:?} refused: allowed levels are {}", *s.effort,
                           fmt::join(kEfforts, ", "));
    } else if (prompted) {
      return fmt::format("effort {:?} refused: {} has no effort flag", *s.effort, word);
    }
  }
  if (s.model)
    if (auto refusal = check_argv_value("model", *s.model)) return refusal;
  if (s.resume_id)
    if (auto refusal = check_argv_value("resume id", *s.resume_id)) return refusal;
  if (is_image_only_agent(engine)) {
    QB_WARN(kTarget, "solo beta build: this agent makes images only; no chat process started",
            {"agent", "codex"});
    return std::string(kImageOnlyRefusal);
  }
  if (!shell_program_name(engine))
    return fmt::format("{} has no terminal-parity launch", to_wire(engine));
  return std::nullopt;
}

// Checks nothing itself; the result must go through validate_shell_argv. An engine without a case
// gets an empty list, which the validator refuses by engine.
std::vector<std::string> build_shell_argv(AgentId engine, const ShellPosture& posture,
                                          std::string_view prompt) {
  const auto& s = posture.settings;
  std::vector<std::string> args;
  // Each view is copied into its own string, so the list does not depend on the prompt or the
  // posture staying alive.
  auto push = [&args](std::initializer_list<std::string_view> items) {
    for (auto item : items) args.emplace_back(item);
  };
  // The prompt "fix it" becomes the two elements "-p" and "fix it"; "-v means what?" becomes the
  // single element "--prompt=-v means what?".
  auto push_prompt = [&] {
    if (dash_led(prompt)) {
      args.push_back(std::string(kPromptEq) + std::string(prompt));
    } else {
      push({"-p", prompt});
    }
  };
  switch (engine) {
    case AgentId::Claude:
      // The user's own settings, as in their terminal, but never the
      // project's: a cloned project's settings file is code from outside and
      // its hooks would run without a prompt.
      push({"--print", "--output-format", "stream-json", "--input-format", "stream-json",
            "--include-partial-messages", "--verbose", "--setting-sources", "user"});
      // Plan mode comes before the level, so a plan turn at level 2 does not bypass permissions.
      // Level 3 accepts edits only, and levels 0 and 1 add no mode flag.
      if (s.plan_presenting) {
        push({"--permission-mode", "plan"});
      } else if (posture.level == 2) {
        push({"--permission-mode", "bypassPermissions"});
      } else if (posture.level == 3) {
        push({"--permission-mode", "acceptEdits"});
      }
      push({"--permission-prompt-tool", "stdio"});
      if (s.model) push({"--model", *s.model});
      if (auto effort = non_blank_text(s.effort)) push({"--effort", *effort});
      if (s.resume_id) push({"--resume", *s.resume_id});
      break;
    case AgentId::Gemini:
      push_prompt();
      push({"--output-format", "stream-json", "--skip-trust"});
      // Level 3 has no flag of its own here: under night mode Gemini starts with the same
      // arguments as at levels 0 and 1.
      if (s.plan_presenting) {
        push({"--approval-mode", "plan"});
      } else if (posture.level == 2) {
        push({"--yolo"});
      }
      if (s.model) push({"-m", *s.model});
      if (s.resume_id) push({"--resume", *s.resume_id});
      break;
    case AgentId::Cursor:
      // For Cursor "-p" takes no value; the prompt is a positional argument and must stay the last
      // element, where the validator looks for it.
      push({"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust"});
      if (s.model) push({"--model", *s.model});
      if (s.plan_presenting) {
        push({"--mode", "plan"});
      } else if (posture.level == 2) {
        push({"--force"});
      }
      if (s.resume_id) push({"--resume", *s.resume_id});
      // "--" ends the options, so a prompt such as "-x" is read as text. The validator demands it
      // before a dash-led prompt and refuses it before an ordinary one.
      if (dash_led(prompt)) push({"--"});
      push({prompt});
      break;
    case AgentId::Copilot:
      push_prompt();
      push({"--output-format", "json"});
      if (posture.level == 2 && !s.plan_presenting) {
        push({"--allow-all-tools"});
      } else if (s.plan_presenting) {
        push({"--mode", "plan"});
      }
      if (s.model) push({"--model", *s.model});
      // Copilot's resume id is joined into one element, as in "--resume=abc". The validator knows
      // only this form for Copilot and would refuse the two-element form.
      if (s.resume_id) args.push_back("--resume=" + *s.resume_id);
      break;
    default:
      break;
  }
  return args;
}

// Answers nothing when the list is allowed, else the first refusal. Each case walks the flags
// first and then tests for required parts.
std::optional<std::string> validate_shell_argv(AgentId engine,
                                               const std::vector<std::string>& args) {
  switch (engine) {
    case AgentId::Claude: {
      // The bypass mode is on this list whatever the posture, which is not known here. Whether
      // this launch may use it is settled in spawn_shell_parity through bypass_allowed.
      FlagRules rules{
          .alone = {"--print", "--include-partial-messages", "--verbose"},
          .valued = {{"--output-format", fixed({"stream-json"})},
                     {"--input-format", fixed({"stream-json"})},
                     {"--setting-sources", fixed({"user"})},
                     {"--permission-mode", fixed({"bypassPermissions", "plan", "acceptEdits"})},
                     {"--permission-prompt-tool", fixed({"stdio"})},
                     {"--effort", fixed({kEfforts.begin(), kEfforts.end()})},
                     {"--model", checked("model")},
                     {"--resume", checked("resume id")}},
          .other = {}};
      if (auto refusal = walk(args, args.size(), engine, rules)) return refusal;
      // Without it the program would read the project's own settings file.
      if (std::ranges::find(args, "--setting-sources") == args.end())
        return std::string("the Claude shell argv is missing its setting sources");
      return std::nullopt;
    }
    case AgentId::Gemini:
    case AgentId::Copilot: {
      const bool gemini = engine == AgentId::Gemini;
      // The rules below hold references to this prompt state and to output_block, so both must
      // live until the walk has returned.
      PromptRule prompt;
      bool output_block = false;
      FlagRules rules;
      rules.alone = gemini ? std::vector<std::string_view>{"--skip-trust", "--yolo"}
                           : std::vector<std::string_view>{"--allow-all-tools"};
      // "-p" hands its value over twice: as the element a refusal quotes and as the prompt to
      // judge.
      rules.valued = {
          {"-p", [&](std::string_view,
                     std::string_view value) { return prompt.take(value, value, false); }},
          {"--output-format", [&, format = gemini ? "stream-json" : "json"](
                                  std::string_view flag, std::string_view value) {
             auto refusal = fixed({format})(flag, value);
             if (!refusal) output_block = true;
             return refusal;
           }}};
      if (gemini) {
        rules.valued.emplace_back("--approval-mode", fixed({"plan"}));
        rules.valued.emplace_back("-m", checked("model"));
        rules.valued.emplace_back("--resume", checked("resume id"));
      } else {
        rules.valued.emplace_back("--mode", fixed({"plan"}));
        rules.valued.emplace_back("--model", checked("model"));
      }
      // Handles elements that carry their value after "=". For Gemini a "--resume=abc" falls
      // through to the end and is refused as unknown, because its resume id comes as a separate
      // element.
      rules.other = [&](std::string_view element) -> std::optional<std::optional<std::string>> {
        if (element.starts_with(kPromptEq))
          return prompt.take(element, element.substr(kPromptEq.size()), true);
        constexpr std::string_view kResumeEq = "--resume=";
        if (!gemini && element.starts_with(kResumeEq)) {
          if (check_argv_value("resume id", element.substr(kResumeEq.size())))
            return std::optional<std::string>(
                fmt::format("argv element {} is not an allowed resume id", element));
          // A set outer optional with nothing inside: the element is accepted. Returning
          // std::nullopt here would make the walk refuse it.
          return std::optional<std::string>();
        }
        return std::nullopt;
      };
      if (auto refusal = walk(args, args.size(), engine, rules)) return refusal;
      // A list without a prompt passes the walk, so its absence has to be caught here.
      if (!prompt.seen)
        return fmt::format("the {} shell argv carries no prompt", engine_word(engine));
      if (!gemini && !output_block)
        return "the Copilot shell argv is missing its fixed output block";
      return std::nullopt;
    }
    case AgentId::Cursor: {
      if (args.empty()) return "the Cursor shell argv is empty";
      const std::string& prompt = args.back();
      if (blank(prompt)) return "the Cursor shell argv carries no prompt";
      std::size_t end = args.size() - 1;
      // For a list ending in "--trust", "--", "-x", `end` first leaves out "-x" and then "--", so
      // the walk stops after "--trust". A "--" before an ordinary prompt stays in the range and is
      // refused as unknown.
      if (dash_led(prompt)) {
        if (end == 0 || args[end - 1] != "--")
          return fmt::format("argv element {} is a dash-led prompt that is not preceded by \"--\"",
                             prompt);
        --end;
      }
      bool output_block = false;
      FlagRules rules{.alone = {"-p", "--stream-partial-output", "--trust", "--force"},
                      .valued = {{"--output-format",
                                  [&](std::string_view flag, std::string_view value) {
                                    auto refusal = fixed({"stream-json"})(flag, value);
                                    if (!refusal) output_block = true;
                                    return refusal;
                                  }},
                                 {"--mode", fixed({"plan"})},
                                 {"--model", checked("model")},
                                 {"--resume", checked("resume id")}},
                      .other = {}};
      if (auto refusal = walk(args, end, engine, rules)) return refusal;
      // Searches only the part before the prompt, so prompt text that equals a flag does not count
      // as that flag.
      auto has = [&](std::string_view flag) {
        return std::find(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(end), flag) !=
               args.begin() + static_cast<std::ptrdiff_t>(end);
      };
      if (!has("-p") || !has("--stream-partial-output") || !has("--trust") || !output_block)
        return "the Cursor shell argv is missing its fixed I/O block";
      return std::nullopt;
    }
    default:
      return fmt::format("{} has no terminal-parity launch", to_wire(engine));
  }
}

// Builds and checks the argv but does not run shell_turn_refusal. An effort given for Gemini, for
// instance, is left out of the list here and not refused.
Result<ShellLaunch> shell_launch(AgentId engine, const ShellPosture& posture,
                                 std::string_view prompt, std::string_view session_id,
                                 const std::optional<std::string>& path) {
  auto program = shell_program_name(engine);
  if (!program)
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} has no terminal-parity launch", to_wire(engine)));
  ShellLaunch launch{.args = build_shell_argv(engine, posture, prompt),
                     .program = *program,
                     .env = shell_turn_env(session_id, path),
                     .bypass_allowed = posture.level == 2 && !posture.settings.plan_presenting};
  if (auto refusal = validate_shell_argv(engine, launch.args))
    return fail(ErrorKind::InvalidInput, *refusal);
  return launch;
}

// Expects a launch whose argv has already been validated; of the argument checks, only the one for
// bypass flags is made here.
Result<Launched> spawn_shell_parity(const ShellLaunch& launch,
                                    const std::filesystem::path& working_folder,
                                    const LaunchOptions& options) {
  // Comes before the program search, so a refused launch looks up and starts nothing.
  if (auto refusal = refuse_bypass_argv(launch.args, !launch.bypass_allowed))
    return fail(ErrorKind::InvalidInput, *refusal);
  const auto search = options.search ? *options.search : cli_tools::process_program_search();
  process::Command command;
  if (launch.program == "claude") {
    const auto resolved = cli_tools::resolve_agent_program("claude", search);
    std::string ext = resolved.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // A .cmd file is a batch script, so cmd has to run it; /D skips AutoRun commands and /C ends
    // cmd afterwards. The extension was lowered above so that ".CMD" matches too.
    if (ext == ".cmd") {
      command.program = "cmd";
      command.args = {"/D", "/C", "call", resolved.string()};
    } else {
      command.program = resolved.string();
    }
  } else {
    auto resolved = resolve_npm_shim(launch.program, search);
    command.program = resolved.program;
    command.args = resolved.leading_args;
  }
  // Appended, not assigned: the words set above for cmd or the shim must come before the engine's
  // own arguments.
  command.args.insert(command.args.end(), launch.args.begin(), launch.args.end());
  command.env = options.base_env;
  for (const auto& [name, value] : launch.env) {
    // Removing the old entry before adding the new one leaves one value per name, and the launch's
    // value wins: a base PATH of a and a launch PATH of b leave only b.
    std::erase_if(command.env, [&](const auto& entry) { return entry.first == name; });
    command.env.emplace_back(name, value);
  }
  // Must follow the merge, so that it works on variables from the base environment as well as
  // those from the launch.
  if (!launch.bypass_allowed) strip_bypass_env(command);
  command.cwd = working_folder;
  // Claude is started with stream-json input and Codex with "-", so both read their prompt from
  // this pipe.
  command.pipe_stdin = true;
  // Logs the number of arguments and not their text, since for some engines the prompt is among
  // them.
  QB_INFO(kTarget, "shell spawn: terminal-parity launch", {"agent", launch.program},
          {"shell_mode", true}, {"argv_len", launch.args.size()});
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  // The returned args are the launch's own, without the cmd or shim words put before them, while
  // the secrets are gathered from the final command.
  return Launched{
      .child = std::move(*child), .args = launch.args, .secrets = credential_values(command)};
}

}  // namespace qb::agents
