#pragma once
// Whether the user is signed in to an agent program's own command line, and
// with what kind of account. Each probe runs the program's status command (or
// a tiny one-shot prompt where the program has none) under a time limit and
// reads what it printed; it never writes a file, stores an answer or starts a
// login.
//
//   AuthProbeResult r = co_await probe_agent_sign_in("claude");
//   if (r.verdict == AuthVerdict::SignedIn) ...   // r.account, r.plan, r.auth_method
//
// Every failure becomes a verdict: a program that cannot run or answer gives
// "undecidable" with the reason in `detail`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "util/rt/task.h"

namespace qb::agents {

enum class AuthVerdict { SignedIn, SignedOut, Undecidable, NotEntitled };

// "signed-in", "signed-out", "undecidable", "not-entitled".
std::string_view verdict_name(AuthVerdict verdict);

struct AuthProbeResult {
  AuthVerdict verdict = AuthVerdict::SignedOut;
  // Why no decision was possible, or the program's own not-entitled text.
  std::string detail{};
  std::optional<std::string> account{};
  std::optional<std::string> plan{};
  // "subscription", "api", "apiKey", or what Claude Code reported.
  std::optional<std::string> auth_method{};

  friend bool operator==(const AuthProbeResult&, const AuthProbeResult&) = default;
};

// What a probe reads of the machine, replaceable in tests.
struct SignInProbeEnv {
  cli_tools::ProgramSearch search;
  // The user's home folder (Gemini's stored sign-in); none skips that look.
  std::optional<std::filesystem::path> home{};
  // Set on every probe child on top of the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
  CredentialReader read_credential{};
  std::chrono::milliseconds limit{8000};
  // Copilot answers a real prompt, which takes longer.
  std::chrono::milliseconds copilot_limit{30000};
};

// This process's programs, home folder and credential store.
SignInProbeEnv process_sign_in_probe_env();

rt::Task<AuthProbeResult> probe_agent_sign_in(std::string agent_id, SignInProbeEnv env);
rt::Task<AuthProbeResult> probe_agent_sign_in(std::string agent_id);

// The authMethod value by which Claude Code marks a sign-in through its web account.
inline constexpr std::string_view kClaudeWebAuthMethod = "claude.ai";

// The prompt of the Copilot probe. Copilot has no status command, so the
// probe asks for one word. No tool is allowed: in prompt mode Copilot then
// refuses every tool request by itself, so the probe cannot touch anything.
inline constexpr std::string_view kCopilotProbePrompt = "Reply with the single word OK.";

// Whether an agent output line reports a capacity or rate limit.
bool is_capacity_limit_line(std::string_view line);

// The text without terminal escape sequences: ESC "[" up to and including the
// first character from "@" to "~", and any other lone ESC.
std::string strip_ansi_sequences(std::string_view text);

}  // namespace qb::agents
