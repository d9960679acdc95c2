/*
 * Holds the helpers around launching an agent: its session directory, the copilot command, the
 * checks for shell turns, the reaping of failed launches and the reading of stderr. Reaping tries
 * once while the caller waits, then moves to a detached loop that repeats until the processes are
 * gone. The stderr reader feeds a shared transcript and a bounded shared tail, each under its own
 * mutex, and sets an event when it ends, whatever the reason.
 */
#include "agents/session_launch.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <utility>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/private_dirs.h"
#include "util/process/line_reader.h"
#include "util/redact/redact.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

namespace qb::agents {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quillbark::agents::launch";
// Bounds the wait for the child's exit status, so a child that never reports it cannot hold up the
// reaping.
constexpr std::chrono::seconds kChildExitWait{5};

rt::Task<void> wait_child_exit(std::shared_ptr<process::Child> child) {
  if (!child) co_return;
  // The lambda captures nothing and takes the pointer as a parameter, so the coroutine's frame
  // owns it and keeps the child alive for as long as the wait runs.
  auto wait = [](std::shared_ptr<process::Child> c) -> rt::Task<void> { (void)co_await c->wait(); };
  auto waiting = wait(child);
  (void)co_await rt::with_timeout(std::move(waiting), kChildExitWait);
}

// Used for logging; 0 stands for a hold without a child.
pid_t pid_of(const ReapHold& hold) {
  return hold.child ? hold.child->pid() : 0;
}

struct ReapTry {
  bool gone = false;
  // The processes that were left, when counted.
  std::optional<int> count;
};

// Ends what is left of the hold.
rt::Task<ReapTry> try_reap(std::string session_id, ReapHold hold, ReapRetry retry) {
  // With a job the whole job is ended and its remaining processes are counted. Only once they are
  // gone is the child's exit awaited, and a timeout there does not change the answer.
  if (hold.job) {
    JobReapOutcome outcome = co_await reap_agent_process_tree(*hold.job, session_id, retry.limits);
    if (!outcome.gone) co_return ReapTry{.gone = false, .count = outcome.process_count};
    co_await wait_child_exit(hold.child);
    co_return ReapTry{.gone = true, .count = outcome.process_count};
  }
  // An empty hold counts as gone, which ends the retries at once. Without a job there is no real
  // count, so 1 is reported for the child.
  if (!hold.child) co_return ReapTry{.gone = true, .count = 1};
  const ReapOutcome reaped = co_await reap_process_tree(*hold.child, session_id, retry.limits);
  co_return ReapTry{.gone = reaped == ReapOutcome::Gone, .count = 1};
}

// Sleeps first, since the caller has just made a failed try. There is no limit on the rounds, and
// the loop's own copy of the hold keeps the child and job alive between them.
rt::Task<void> keep_reaping(std::string session_id, ReapHold hold, ReapRetry retry) {
  for (;;) {
    co_await rt::sleep_for(retry.interval);
    const ReapTry tried = co_await try_reap(session_id, hold, retry);
    if (tried.gone) co_return;
    log_reap_hold_kept(session_id, pid_of(hold), tried.count);
  }
}

}  // namespace

Result<std::filesystem::path> session_dir(const std::filesystem::path& local_data_dir,
                                          std::string_view session_id) {
  std::filesystem::path dir = local_data_dir / "sessions" / std::filesystem::path(session_id);
  if (auto made = create_private_dirs(dir); !made)
    return fail(made.error().kind(),
                "create_dir_all " + dir.string() + ": " + std::string(made.error().message()));
  return dir;
}

Result<std::filesystem::path> session_dir(std::string_view session_id) {
  ASSIGN_OR_RETURN(std::filesystem::path data, platform::local_data_dir());
  return session_dir(data, session_id);
}

AcpCommand copilot_acp_launch(std::string_view session_id,
                              std::optional<std::string_view> github_token,
                              const cli_tools::ProgramSearch& search) {
  std::vector<EnvPair> env = acp_child_env(session_id);
  // An empty token is treated like a missing one, so the variable is not set to an empty value.
  if (github_token && !github_token->empty())
    env.emplace_back("COPILOT_GITHUB_TOKEN", std::string(*github_token));
  return acp_command("copilot", {"--acp", "--stdio"}, std::move(env), search);
}

AcpCommand copilot_acp_launch(std::string_view session_id,
                              std::optional<std::string_view> github_token) {
  return copilot_acp_launch(session_id, github_token, cli_tools::process_program_search());
}

// codex and gemini qualify with or without a shell, cursor and copilot only in one, and any other
// id never. hand_off_session uses this to decide whether old dormant sessions are replaced.
bool shell_turn_agent(std::string_view agent_id, bool shell) {
  if (agent_id == "codex" || agent_id == "gemini") return true;
  if (agent_id == "cursor" || agent_id == "copilot") return shell;
  return false;
}

Result<std::string> shell_prompt_check(std::string_view engine,
                                       std::optional<std::string_view> prompt) {
  // One character that is not whitespace is enough, and the prompt is returned untrimmed: "  hi "
  // passes as it is, while " \n" and a missing prompt are refused.
  if (prompt) {
    for (char c : *prompt)
      if (!std::isspace(static_cast<unsigned char>(c))) return std::string(*prompt);
  }
  return std::unexpected(
      Error(ErrorKind::InvalidInput, ErrorCode::ShellEmptyPrompt,
            "a " + std::string(engine) + " shell turn needs the user's message"));
}

rt::Task<void> reap_failed_launch(std::string session_id, ReapHold hold, ReapRetry retry) {
  // The hold is copied into this try, so it is still whole for the log line and for the detached
  // loop, which takes it over.
  const ReapTry tried = co_await try_reap(session_id, hold, retry);
  if (tried.gone) co_return;
  log_reap_hold_kept(session_id, pid_of(hold), tried.count);
  rt::spawn_detached("reap failed launch",
                     keep_reaping(std::move(session_id), std::move(hold), retry));
}

// Cuts from the front so that the newest text stays. With a limit of 3, "ab" plus the line "é"
// makes "ab\né", four code points; the backward walk stops at "b" and leaves "b\né".
void append_stderr_tail(std::string& tail, std::string_view line) {
  if (!tail.empty()) tail.push_back('\n');
  tail.append(line);
  // Count code points from the end; continuation bytes do not start one.
  std::size_t chars = 0;
  std::size_t cut = tail.size();
  while (cut > 0 && chars < kStderrTailChars) {
    --cut;
    if ((static_cast<unsigned char>(tail[cut]) & 0xC0) != 0x80) ++chars;
  }
  // A walk that ends below the limit leaves the text whole. At exactly the limit cut is 0 and
  // nothing is erased.
  if (chars == kStderrTailChars) tail.erase(0, cut);
}

rt::Task<void> read_stderr_lines(std::string session_id, asio::readable_pipe pipe,
                                 std::shared_ptr<SharedText> transcript,
                                 std::shared_ptr<SharedText> tail,
                                 std::shared_ptr<rt::AsyncEvent> done) {
  // Set on every way out, a cancel included.
  struct Done {
    std::shared_ptr<rt::AsyncEvent> event;
    // Whoever waits on the event would hang if an exit path missed it, so a destructor sets it
    // rather than a last statement.
    ~Done() {
      if (event) event->set();
    }
  } const finished{std::move(done)};
  // The line reader hands every line over with its bytes that are not
  // UTF-8 read as U+FFFD, so no line stops the reading.
  process::LineReader reader(std::move(pipe));
  while (auto next = co_await reader.next()) {
    std::string line = std::move(*next);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Blank lines reach neither the transcript nor the tail.
    if (line.empty()) continue;
    if (transcript) {
      // The lock covers only the append and is released before the next co_await, so it is never
      // held while the coroutine is suspended.
      std::lock_guard lock(transcript->mutex);
      transcript->text += "stderr: " + line + "\n";
    }
    if (tail) {
      std::lock_guard lock(tail->mutex);
      append_stderr_tail(tail->text, line);
    }
    QB_DEBUG(kTarget, "agent stderr", {"session_id", session_id},
             {"trimmed", redact::redact_secrets(line)});
  }
}

void spawn_stderr_reader(std::string session_id, asio::readable_pipe pipe,
                         std::shared_ptr<SharedText> transcript, std::shared_ptr<SharedText> tail,
                         std::shared_ptr<rt::AsyncEvent> done) {
  // The detached task outlives this call, so everything it needs is moved into its frame.
  rt::spawn_detached("agent stderr reader",
                     read_stderr_lines(std::move(session_id), std::move(pipe),
                                       std::move(transcript), std::move(tail), std::move(done)));
}

}  // namespace qb::agents
