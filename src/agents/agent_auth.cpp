/*
 * Answers whether an agent program is signed in, and runs its sign-out and the Claude key check as
 * child programs. The status commands go through cached_probe, which keeps one slot per agent, and
 * turn its answer into a yes/no result or an account payload. Sign-out and key check share
 * run_to_end for the child and credential_name for the stored key. mutex_ guards the slot map and
 * completion times, email_mutex_ the last account; neither is held across a co_await, since the
 * wait for a running probe happens on the slot's own gate.
 */
#include "agents/agent_auth.h"

#include <cerrno>

#include <fmt/format.h>

#include "agents/npm_shim.h"
#include "agents/usage/identity_reset.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "platform/system_path.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::agent_auth";
constexpr auto kSlotLife = 30s;

// A clear yes or no is logged without its detail; the other verdicts are warnings that carry the
// reason.
void log_verdict(std::string_view agent_id, const AuthProbeResult& probe) {
  const auto verdict = verdict_name(probe.verdict);
  if (probe.verdict == AuthVerdict::SignedIn || probe.verdict == AuthVerdict::SignedOut) {
    QB_INFO(kTarget, "auth probe verdict", {"agent_id", agent_id}, {"verdict", verdict});
  } else {
    QB_WARN(kTarget, "auth probe verdict", {"agent_id", agent_id}, {"verdict", verdict},
            {"reason", probe.detail});
  }
}

// Storing and deleting a key must both build its name here, or a sign-out would miss the stored
// entry: "claude" gives "agent-claude".
std::string credential_name(std::string_view agent_id) {
  return "agent-" + std::string(agent_id);
}

cli_tools::ProgramSearch search_of(const AgentAuthState& auth) {
  return auth.options().search.value_or(cli_tools::process_program_search());
}

// "claude" as the system's executable search finds it (absolute PATH entries only).
std::string system_program(const cli_tools::ProgramSearch& search, std::string_view name) {
  // An absent lookup function and an unset PATH both count as an empty PATH. When nothing is found
  // the bare name comes back, which run_to_end then refuses.
  auto path = search.env ? search.env("PATH") : std::nullopt;
  if (auto found = platform::find_executable(name, path.value_or(""))) return found->string();
  return std::string(name);
}

// code stays empty when the child ended without an exit code, so callers must not read it as 0.
struct Finished {
  std::optional<int> code;
  std::string err;
};

rt::Task<Result<Finished>> run_to_end(process::Command command, std::chrono::milliseconds limit) {
  // A bare name means the lookup failed. It is answered here with the system's "not found" text,
  // before any child is started.
  if (!fs::path(command.program).is_absolute())
    co_return fail(ErrorKind::Io, os_error_text(ENOENT));
  auto running = process::run_to_completion(
      std::move(command), {.limit = limit, .input = std::nullopt, .max_output = 262144});
  auto ran = co_await std::move(running);
  if (!ran) {
    const Error& e = ran.error();
    // A timeout keeps its own message; other failures prefer their context and fall back to the
    // message when that is empty.
    co_return fail(e.kind(), e.kind() == ErrorKind::Timeout || e.context().empty() ? e.message()
                                                                                   : e.context());
  }
  co_return Finished{.code = ran->status.code, .err = process::repair_utf8(ran->err)};
}

}  // namespace

// Fills only the hooks the options left empty, so cached_probe can call probe and now without
// testing them.
AgentAuthState::AgentAuthState(Options options) : options_(std::move(options)) {
  if (!options_.probe)
    options_.probe = [](std::string agent_id) { return probe_agent_sign_in(std::move(agent_id)); };
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

// Works in two stages: picks or creates the agent's slot under mutex_, then fills it under the
// slot's gate. Callers holding the same slot get the same answer.
rt::Task<AuthProbeResult> AgentAuthState::cached_probe(std::string agent_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    const auto now = options_.now();
    auto it = slots_.find(agent_id);
    if (it != slots_.end()) {
      // Age counts from the probe's end once there is one, otherwise from the slot's creation. A
      // slot created at 0 s whose probe ended at 12 s is reused until just before 42 s; one with
      // no end recorded is replaced from 30 s on.
      const auto since = it->second->completed_at.value_or(it->second->created_at);
      if (now - since < kSlotLife) slot = it->second;
    }
    if (!slot) {
      slot = std::make_shared<Slot>();
      slot->created_at = now;
      // Replaces only the map's pointer. Callers still waiting on an older slot share its
      // ownership and finish there.
      slots_.insert_or_assign(agent_id, slot);
    }
  }
  if (const auto* answer = slot->cell.get()) co_return *answer;
  auto guard = co_await slot->gate.lock();
  // Second look, now behind the gate: a caller that waited here finds the answer the first one
  // stored. Without it, the waiters would each run a probe in turn.
  if (const auto* answer = slot->cell.get()) co_return *answer;
  auto probing = options_.probe(agent_id);
  AuthProbeResult answer = co_await std::move(probing);
  {
    // Other callers read completed_at under mutex_ while judging the slot's age, so it is written
    // under the same lock, although the gate is already held.
    std::lock_guard lock(mutex_);
    slot->completed_at = options_.now();
  }
  log_verdict(agent_id, answer);
  slot->cell.set(answer);
  co_return answer;
}

// Only unlinks the slot. A probe already running on it still answers the callers that hold it, but
// no later ones.
void AgentAuthState::evict(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(agent_id); it != slots_.end()) slots_.erase(it);
}

// A blank address is ignored and leaves the remembered one alone. The first address is only
// recorded and gives false, as there is nothing to compare it with; a change of case or outer
// spaces is no change.
bool AgentAuthState::note_claude_account(std::string_view email) {
  const std::string normal = ascii_lower(trim_white_space(email));
  if (normal.empty()) return false;
  std::lock_guard lock(email_mutex_);
  auto [it, inserted] = last_account_email_.try_emplace("claude", normal);
  if (inserted) return false;
  const bool changed = it->second != normal;
  it->second = normal;
  return changed;
}

// Both unclear verdicts fail as Unavailable, so the prefix on the not-entitled text is what lets a
// caller tell them apart.
Result<bool> authenticated_result(std::string_view agent_id, const AuthProbeResult& probe) {
  switch (probe.verdict) {
    case AuthVerdict::SignedIn:
      return true;
    case AuthVerdict::SignedOut:
      return false;
    case AuthVerdict::Undecidable:
      QB_WARN(kTarget, "auth probe indeterminate", {"agent_id", agent_id},
              {"reason", probe.detail});
      return fail(ErrorKind::Unavailable, probe.detail);
    case AuthVerdict::NotEntitled:
      QB_WARN(kTarget, "auth probe: signed in but the account is not entitled to this CLI",
              {"agent_id", agent_id}, {"reason", probe.detail});
      return fail(ErrorKind::Unavailable, std::string(kNotEntitledPrefix) + probe.detail);
  }
  return false;
}

rt::Task<Result<bool>> agent_is_authenticated(cmd::State<AgentAuthState> auth,
                                              std::string agent_id) {
  auto probing = auth->cached_probe(agent_id);
  const AuthProbeResult probe = co_await std::move(probing);
  co_return authenticated_result(agent_id, probe);
}

rt::Task<Result<bool>> agent_auth_recheck(cmd::State<AgentAuthState> auth, std::string agent_id) {
  // Must come before the probe, otherwise an answer up to 30 s old would be returned as the
  // recheck's result.
  auth->evict(agent_id);
  auto probing = auth->cached_probe(agent_id);
  const AuthProbeResult probe = co_await std::move(probing);
  co_return authenticated_result(agent_id, probe);
}

// Unlike the yes/no commands, this one does not fail on an unclear verdict: it passes on whatever
// account, plan and mode the probe gave, any of them possibly empty.
rt::Task<Result<AuthStatusPayload>> agent_auth_status(cmd::State<AgentAuthState> auth,
                                                      cmd::AppHandle app, std::string agent_id) {
  auto probing = auth->cached_probe(agent_id);
  const AuthProbeResult probe = co_await std::move(probing);
  // The order of the tests matters because note_claude_account also records: it runs only for
  // Claude and only with an account, so a probe without one does not disturb the remembered
  // address.
  if (agent_id == "claude" && probe.account && auth->note_claude_account(*probe.account)) {
    std::shared_ptr<const db::PoolRegistry> registry = app.state().get<db::PoolRegistry>();
    // Detached, so the status reply does not wait for the reset.
    rt::spawn_detached("usage identity reset", usage::usage_identity_reset(registry, "claude"));
  }
  co_return AuthStatusPayload{
      .account_email = probe.account, .plan_tier = probe.plan, .mode = probe.auth_method};
}

rt::Task<Result<void>> agent_logout(std::string agent_id) {
  auto remove = [name = credential_name(agent_id)] { return platform::keychain_delete(name); };
  co_return co_await rt::run_blocking(std::move(remove));
}

// Picks the command, runs it, then deletes the stored key. Gemini and Copilot have no command here
// and only lose the key; an id outside the five is refused before anything runs. A failed run
// returns early and leaves the key in place.
rt::Task<Result<void>> agent_force_logout(cmd::State<AgentAuthState> auth, std::string agent_id) {
  const auto search = search_of(*auth);
  std::optional<process::Command> command;
  std::string label;
  if (agent_id == "claude") {
    command =
        process::Command{.program = system_program(search, "claude"), .args = {"auth", "logout"}};
    label = "claude auth logout";
  } else if (agent_id == "codex") {
    command = process::Command{
        .program = cli_tools::resolve_agent_program("codex", search).string(), .args = {"logout"}};
    label = "codex logout";
  } else if (agent_id == "muse") {
    auto resolved = resolve_npm_shim("muse", search);
    // The shim lookup may give arguments of its own; they have to stay in front of "logout".
    command = process::Command{.program = resolved.program, .args = resolved.leading_args};
    command->args.push_back("logout");
    label = "muse logout";
  } else if (agent_id != "gemini" && agent_id != "copilot") {
    co_return fail(ErrorKind::InvalidInput, fmt::format("agent '{}' is not wired", agent_id));
  }
  if (command) {
    for (const auto& pair : auth->options().env) command->env.push_back(pair);
    auto running = run_to_end(std::move(*command), auth->options().run_limit);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran).error());
    // An empty code also differs from 0, so a child without an exit code counts as failed and is
    // reported as "unknown".
    if (ran->code != 0)
      co_return fail(ErrorKind::Io,
                     fmt::format("{} exited with status {}", label,
                                 ran->code ? std::to_string(*ran->code) : std::string("unknown")));
  }
  auto remove = [name = credential_name(agent_id)] { return platform::keychain_delete(name); };
  // The result is dropped on purpose: a failed deletion does not fail the forced sign-out, whereas
  // agent_logout reports it.
  auto removed = co_await rt::run_blocking(std::move(remove));
  (void)removed;
  co_return Result<void>{};
}

// Three outcomes: exit code 0 stores the key and gives true, error output that reads like a
// refusal gives false, and the rest is a failure, so a network fault is not shown as a bad key. A
// key that passes but cannot be stored is a failure too.
rt::Task<Result<bool>> agent_validate_api_key(cmd::State<AgentAuthState> auth, std::string agent_id,
                                              std::string api_key) {
  if (agent_id != "claude")
    co_return fail(ErrorKind::InvalidInput, "Phase 1: only Claude API key validation is wired");
  // No settings file is read: started from inside a project, the program
  // would otherwise run that project's own hooks.
  process::Command command{.program = system_program(search_of(*auth), "claude"),
                           .args = {"--print", "quillbark ping", "--setting-sources", ""}};
  for (const auto& pair : auth->options().env) command.env.push_back(pair);
  // The key travels in the child's environment only, never on its command line.
  command.env.emplace_back("ANTHROPIC_API_KEY", api_key);
  auto running = run_to_end(std::move(command), auth->options().run_limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  if (ran->code == 0) {
    // Runs only after exit code 0, so a refused key does not overwrite the one already stored.
    auto store = [api_key] {
      return platform::keychain_set_verified(credential_name("claude"), api_key);
    };
    auto stored = co_await rt::run_blocking(std::move(store));
    if (!stored) co_return std::unexpected(std::move(stored).error());
    co_return true;
  }
  // The words are sought in a lower-cased copy, the status numbers in the text as it is. "Invalid
  // API key" matches and gives false; "connection reset" matches nothing and becomes the failure
  // below, with the code and error text.
  const std::string lower = ascii_lower(ran->err);
  if (ran->err.find("401") != std::string::npos || ran->err.find("403") != std::string::npos ||
      lower.find("invalid") != std::string::npos ||
      lower.find("authentication") != std::string::npos)
    co_return false;
  co_return fail(
      ErrorKind::Io,
      fmt::format("claude validation exited exit code: {}: {}",
                  ran->code ? std::to_string(*ran->code) : std::string("unknown"), ran->err));
}

}  // namespace qb::agents
