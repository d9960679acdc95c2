#pragma once
// The ACP agent's process: started with its three streams piped, standard
// error drained into a short tail, and the text a turn reports when the
// process ends before the turn does.
//
//   CO_ASSIGN_OR_RETURN(AcpChild child, spawn_acp_child(command, working_folder));
//   auto rpc = JsonRpcConnection::make(std::move(*child.stdout_lines),
//   std::move(*child.stdin_pipe), ...); std::string why = co_await acp_child_exit_text(child);   //
//   once it has exited

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/child_env.h"
#include "util/error.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/rt/notify.h"

namespace qb::agents::acp {

// The last words of the agent on standard error, a little over 800 bytes at most.
struct StderrTail {
  std::mutex mutex;
  std::string text;
  // Set once the drain stopped reading.
  rt::AsyncEvent drained;
};

// The child's exit, observed once by a task of its own, so that any number
// of waiters can give up waiting without touching the process.
struct ExitWatch {
  std::mutex mutex;
  std::optional<process::ExitStatus> status;
  rt::AsyncEvent exited;
};

struct AcpChild {
  std::shared_ptr<process::Child> child;
  std::shared_ptr<ExitWatch> exit;
  std::optional<boost::asio::writable_pipe> stdin_pipe;
  std::optional<process::LineReader> stdout_lines;
  std::shared_ptr<StderrTail> stderr_tail;
};

struct AcpSpawnOptions {
  std::filesystem::path working_folder{};
  // Applied before the command's own variables (tests confine the child this way).
  std::vector<std::pair<std::string, std::optional<std::string>>> base_env{};
};

// Starts the command; errors: "failed to start the ACP agent (<program>): <system error>".
// The process group is killed when the last copy of `child` goes.
Result<AcpChild> spawn_acp_child(const AcpCommand& command, const AcpSpawnOptions& options);

// Appends one line of standard error to the tail while it holds at most 799
// bytes; false once it is full and the drain should stop.
bool append_acp_stderr_line(std::string& tail, std::string_view line);

// The operating system's text for an exit status: "exit code: 1", or
// "signal: 9 (SIGKILL)" for a process a signal ended.
std::string exit_status_text(const process::ExitStatus& status);

// "the ACP agent process exited with <status>: <stderr tail>", or with
// " before the turn completed" when the trimmed tail is empty.
std::string acp_exit_text(const process::ExitStatus& status, std::string_view stderr_tail);

// Waits for the child to exit (cancellable), lets the drain take what the
// child wrote last, and gives acp_exit_text.
boost::asio::awaitable<std::string> acp_child_exit_text(std::shared_ptr<ExitWatch> exit,
                                                        std::shared_ptr<StderrTail> tail);

}  // namespace qb::agents::acp
