#pragma once
// Signing an agent program in from the account screen: its own sign-in flow
// runs as a child, what the user must act on (Claude's sign-in address,
// Copilot's pairing code) goes to the page as it appears, and the command
// returns once the flow has settled: the program ended, the sign-in probe saw
// the account signed in (Claude, Cursor), or the limit passed. A code the
// user copied from the sign-in page reaches the running Claude program on its
// standard input.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_auth.h"
#include "agents/agent_state.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

// The hosts that serve Claude's sign-in page: the maker's product site and its chat site.
inline constexpr std::array<std::string_view, 2> kClaudeSignInHosts = {"claude.com", "claude.ai"};
// Unmatched output kept by a scanner before it starts afresh.
inline constexpr std::size_t kLoginScanBytes = 8192;

struct ClaudeLoginUrl {
  std::string url;
};
QB_JSON_RECORD(ClaudeLoginUrl, field("url", &ClaudeLoginUrl::url))

struct CopilotDeviceCode {
  std::string user_code;
  std::string verification_uri;
  friend bool operator==(const CopilotDeviceCode&, const CopilotDeviceCode&) = default;
};
QB_JSON_RECORD(CopilotDeviceCode, field("userCode", &CopilotDeviceCode::user_code),
               field("verificationUri", &CopilotDeviceCode::verification_uri))

// The answers in output already cleaned of terminal sequences.
std::optional<std::string> claude_login_url_in(std::string_view cleaned);
std::optional<CopilotDeviceCode> copilot_device_code_in(std::string_view cleaned);

// Feeds a program's output one line at a time and answers once, when what
// it looks for has appeared; later lines are dropped.
template <class Answer>
class LoginScanner {
 public:
  using Finder = std::optional<Answer> (*)(std::string_view);
  explicit LoginScanner(Finder find) : find_(find) {}
  std::optional<Answer> feed(std::string_view line);

 private:
  Finder find_;
  std::string text_;
  bool surfaced_ = false;
};
using ClaudeUrlScanner = LoginScanner<std::string>;
using CopilotCodeScanner = LoginScanner<CopilotDeviceCode>;

// The commands.
rt::Task<Result<void>> agent_trigger_login(cmd::State<AgentState> state,
                                           cmd::State<AgentAuthState> auth, std::string agent_id);
rt::Task<Result<void>> agent_login_submit_code(cmd::State<AgentState> state, std::string agent_id,
                                               std::string code);

}  // namespace qb::agents
