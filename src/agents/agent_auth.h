#pragma once
// What the agent account screen asks: is each agent program signed in, with
// which account; sign it out; check a Claude API key and keep it.
//
//   AuthProbeResult probe = co_await auth.cached_probe("claude");   // shared for 30 s
//   Result<bool> signed_in = authenticated_result("claude", probe);
//
// One sign-in probe per agent serves every caller for 30 seconds after it
// finished; callers that arrive while it runs wait for its answer instead of
// starting their own.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/sign_in_probe.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/async_mutex.h"
#include "util/rt/set_once.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::string_view kNotEntitledPrefix = "quillbark-auth-not-entitled: ";

struct AuthStatusPayload {
  std::optional<std::string> account_email{};
  std::optional<std::string> plan_tier{};
  std::optional<std::string> mode{};
};
QB_JSON_RECORD(AuthStatusPayload, field("accountEmail", &AuthStatusPayload::account_email),
               field("planTier", &AuthStatusPayload::plan_tier),
               field("mode", &AuthStatusPayload::mode))

// The process-wide sign-in state of the agent programs: the probe cache and
// the last Claude account seen. Nothing of it is stored.
class AgentAuthState {
 public:
  using Clock = std::chrono::steady_clock;
  using ProbeFn = std::function<rt::Task<AuthProbeResult>(std::string agent_id)>;

  struct Options {
    // probe_agent_sign_in by default.
    ProbeFn probe{};
    std::function<Clock::time_point()> now{};
    // Finds "claude", "codex" and "muse" for sign-out and the key check.
    std::optional<cli_tools::ProgramSearch> search{};
    // Set on those programs on top of the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    // Bounds a sign-out or key-check run.
    std::chrono::milliseconds run_limit{120000};
    // How long a sign-in program may run, and how often its flow asks the
    // probe whether the account is signed in meanwhile.
    std::chrono::milliseconds login_limit{300000};
    std::chrono::milliseconds login_probe_interval{2000};
  };

  AgentAuthState() : AgentAuthState(Options{}) {}
  explicit AgentAuthState(Options options);

  // The agent's probe answer, reused for 30 s after its probe finished.
  rt::Task<AuthProbeResult> cached_probe(std::string agent_id);
  // Drops the agent's answer: the next call probes afresh.
  void evict(std::string_view agent_id);
  // Records the Claude account seen (trimmed, lower-cased); true when it
  // replaced a different one.
  bool note_claude_account(std::string_view email);

  const Options& options() const { return options_; }

 private:
  struct Slot {
    Clock::time_point created_at;
    std::optional<Clock::time_point> completed_at;  // under mutex_
    rt::SetOnce<AuthProbeResult> cell;
    rt::AsyncMutex gate;
  };

  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::mutex email_mutex_;
  std::map<std::string, std::string, std::less<>> last_account_email_;
};

// true for signed-in, false for signed-out; the reason (or the not-entitled
// text) as the failure otherwise.
Result<bool> authenticated_result(std::string_view agent_id, const AuthProbeResult& probe);

rt::Task<Result<bool>> agent_is_authenticated(cmd::State<AgentAuthState> auth,
                                              std::string agent_id);
rt::Task<Result<bool>> agent_auth_recheck(cmd::State<AgentAuthState> auth, std::string agent_id);
// A changed Claude account also drops the usage readings of the old one.
rt::Task<Result<AuthStatusPayload>> agent_auth_status(cmd::State<AgentAuthState> auth,
                                                      cmd::AppHandle app, std::string agent_id);
// Deletes the stored key "agent-<agentId>"; no program runs.
rt::Task<Result<void>> agent_logout(std::string agent_id);
// Runs the program's own sign-out (Claude, Codex, Muse), then deletes the stored key.
rt::Task<Result<void>> agent_force_logout(cmd::State<AgentAuthState> auth, std::string agent_id);
// Proves a Claude key with a one-prompt run and stores it; false when refused.
rt::Task<Result<bool>> agent_validate_api_key(cmd::State<AgentAuthState> auth, std::string agent_id,
                                              std::string api_key);

}  // namespace qb::agents
