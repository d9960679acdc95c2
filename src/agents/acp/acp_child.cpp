/*
 * Starts an agent as a child process with piped standard streams and turns its end into a readable
 * message. spawn_acp_child hands two detached tasks their shared state: one collects standard
 * error, the other records the exit status. acp_child_exit_text later waits on the events those
 * tasks set and joins status and collected text. Both pieces of state are guarded by their own
 * mutex.
 */
#include "agents/acp/acp_child.h"

#include <string.h>

#include <boost/asio/readable_pipe.hpp>

#include <fmt/format.h>
#include <chrono>

#include "agents/bypass_guard.h"
#include "log/log.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::acp";
// Compared before a line is added, so it is no hard cap: at 799 bytes a line of 100 still goes in
// and makes 900 with its newline, and the next one is refused.
constexpr std::size_t kTailFullAt = 799;
// How long the exit text waits for the last lines of standard error: a
// process that left the group may hold the pipe open for ever.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The guard's destructor sets `drained` however the coroutine ends: at the end of the stream, on a
// full tail or by an exception. It is declared before the reader, so the reader is destroyed
// first. The lock lives for one loop pass and is released before the next co_await.
rt::Task<void> drain_stderr(asio::readable_pipe pipe, std::shared_ptr<StderrTail> tail) {
  struct MarkDrained {
    std::shared_ptr<StderrTail> tail;
    ~MarkDrained() { tail->drained.set(); }
  } mark{tail};
  process::LineReader lines(std::move(pipe), process::LineReader::Options{64 * 1024, true});
  while (auto line = co_await lines.next()) {
    std::lock_guard lock(tail->mutex);
    if (!append_acp_stderr_line(tail->text, *line)) break;
  }
}

// Holds its own reference to the child, which keeps the object alive until wait() returns even if
// the AcpChild is gone. The status is stored before the event is set, so whoever wakes up finds
// it.
rt::Task<void> watch_exit(std::shared_ptr<process::Child> child, std::shared_ptr<ExitWatch> exit) {
  const process::ExitStatus status = co_await child->wait();
  {
    std::lock_guard lock(exit->mutex);
    exit->status = status;
  }
  exit->exited.set();
}

}  // namespace

// Keeps the earliest lines, not the latest: once the text is full, further lines are refused and
// the false result ends the drain.
bool append_acp_stderr_line(std::string& tail, std::string_view line) {
  if (tail.size() > kTailFullAt) return false;
  if (!tail.empty()) tail.push_back('\n');
  tail.append(line);
  return true;
}

Result<AcpChild> spawn_acp_child(const AcpCommand& command, const AcpSpawnOptions& options) {
  process::Command cmd{.program = command.program, .args = command.args};
  if (!options.working_folder.empty()) cmd.cwd = options.working_folder;
  cmd.env = options.base_env;
  for (const auto& [name, value] : command.env) cmd.env.emplace_back(name, value);
  // Has to follow both merges above, so that the variables the command brings itself are covered
  // as well as the inherited ones.
  strip_bypass_env(cmd);
  cmd.pipe_stdin = true;
  // A cancelled turn's agent must be gone within a second, even one that
  // ignores the polite signal.
  cmd.kill_grace = std::chrono::milliseconds(500);
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    std::string cause =
        spawned.error().context().empty() ? spawned.error().message() : spawned.error().context();
    return fail(ErrorKind::Io, "failed to start the ACP agent (" + command.program + "): " + cause);
  }
  AcpChild out;
  out.child = std::make_shared<process::Child>(std::move(*spawned));
  out.stdin_pipe.emplace(out.child->take_stdin());
  if (!out.stdin_pipe->is_open())
    return fail(ErrorKind::Io, "the ACP agent child has no stdin pipe");
  auto stdout_pipe = out.child->take_stdout();
  if (!stdout_pipe.is_open()) return fail(ErrorKind::Io, "the ACP agent child has no stdout pipe");
  auto stderr_pipe = out.child->take_stderr();
  if (!stderr_pipe.is_open()) return fail(ErrorKind::Io, "the ACP agent child has no stderr pipe");
  // One message per line; a long tool result still arrives whole.
  out.stdout_lines.emplace(std::move(stdout_pipe),
                           process::LineReader::Options{64 * 1024 * 1024, true});
  out.stderr_tail = std::make_shared<StderrTail>();
  out.exit = std::make_shared<ExitWatch>();
  // The tasks start after all three pipe checks, so an early return leaves none of them running.
  rt::spawn_detached("acp child exit", watch_exit(out.child, out.exit));
  rt::spawn_detached("acp stderr drain", drain_stderr(std::move(stderr_pipe), out.stderr_tail));
  QB_DEBUG(kTarget, "acp: agent started", {"program", command.program}, {"pid", out.child->pid()});
  return out;
}

// Codes with the top bit set print as hex: -1 becomes "exit code: 0xffffffff", while 1 stays "exit
// code: 1". Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known abbreviation is printed
// alone.
std::string exit_status_text(const process::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<unsigned>(*status.code);
    if ((code & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  if (status.signal) {
    const char* name = sigabbrev_np(*status.signal);
    if (name != nullptr) return fmt::format("signal: {} (SIG{})", *status.signal, name);
    return fmt::format("signal: {}", *status.signal);
  }
  return "an unknown status";
}

// Output of nothing but whitespace counts as silence and gets the "before the turn completed"
// wording.
std::string acp_exit_text(const process::ExitStatus& status, std::string_view stderr_tail) {
  const std::string_view said = trim(stderr_tail);
  if (said.empty())
    return "the ACP agent process exited with " + exit_status_text(status) +
           " before the turn completed";
  return "the ACP agent process exited with " + exit_status_text(status) + ": " + std::string(said);
}

// The wait for the exit has no limit; the one for standard error ends after kDrainGrace. After a
// timeout the drain may still be appending, so the text is copied under the lock and holds what
// had arrived by then.
asio::awaitable<std::string> acp_child_exit_text(std::shared_ptr<ExitWatch> exit,
                                                 std::shared_ptr<StderrTail> tail) {
  co_await exit->exited.wait();
  process::ExitStatus status;
  {
    std::lock_guard lock(exit->mutex);
    status = exit->status.value_or(process::ExitStatus{});
  }
  auto drained = tail->drained.wait();
  co_await rt::with_timeout(std::move(drained), kDrainGrace);
  std::string text;
  {
    std::lock_guard lock(tail->mutex);
    text = tail->text;
  }
  co_return acp_exit_text(status, text);
}

}  // namespace qb::agents::acp
