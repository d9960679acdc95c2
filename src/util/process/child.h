#pragma once
// Child processes: started with posix_spawn (vfork semantics, so starting a
// child from a large process stays cheap), each in a process group of its own,
// with its standard streams on pipes.
//
//   ASSIGN_OR_RETURN(auto child, Child::spawn(Command{.program = "git", .args = {"status"}}));
//   LineReader out(child.take_stdout());
//   while (auto line = co_await out.next()) ...;
//   ExitStatus status = co_await child.wait();
//
//   // or, all at once with a time limit (the group is killed when it runs over):
//   CO_ASSIGN_OR_RETURN(auto output, co_await run_to_completion(command, {.limit = 30s}));
//
// Dropping a Child that was not waited for ends its group (TERM, then KILL)
// once the last copy of its JobHandle goes, and the exit status is reaped in
// the background. Children start with SIGPIPE at its default and an empty
// signal mask, whatever this process set, and inherit no descriptor besides
// their three standard streams.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/process/job.h"
#include "util/rt/cancel_token.h"

namespace qb::process {

struct Command {
  // A path, or a name looked up on the PATH this process started with (not on
  // `env`'s).
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // Set in (or, with nullopt, removed from) the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Without a stdin pipe the child reads /dev/null.
  bool pipe_stdin = false;
  std::chrono::milliseconds kill_grace = JobHandle::kDefaultGrace;
};

struct ExitStatus {
  std::optional<int> code{};    // when it exited
  std::optional<int> signal{};  // when a signal ended it
  bool success() const noexcept { return code == 0; }
};

class Child {
 public:
  // Starts the command; its pipes and exit wait use `executor` (by default
  // the current runtime's).
  static Result<Child> spawn(const Command& command);
  static Result<Child> spawn(const Command& command, boost::asio::any_io_executor executor);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const noexcept;
  const JobHandle& job() const noexcept;

  // Each stream can be taken once; afterwards the Child no longer holds it.
  boost::asio::writable_pipe take_stdin();
  boost::asio::readable_pipe take_stdout();
  boost::asio::readable_pipe take_stderr();

  // Waits for the child itself (not its group) to exit and reaps it.
  // Cancellable; after it returned, later calls return the same status.
  boost::asio::awaitable<ExitStatus> wait();

  // Ends the whole group: TERM now, KILL after the grace period.
  void kill() const { job().kill(); }

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a stream's reader does once the stream passes its cap.
enum class Overflow : std::uint8_t {
  KeepHead,  // keeps the first bytes; the rest is read and dropped (truncated)
  KeepTail,  // keeps the last bytes
  Refuse,    // ends the run at once: the output is unusable cut short
};

struct StreamCap {
  std::size_t bytes = 64 * 1024 * 1024;
  Overflow overflow = Overflow::KeepHead;
};

struct RunOptions {
  std::chrono::milliseconds limit{30000};
  // Written to stdin, which is then closed; without it stdin is /dev/null.
  std::optional<std::string> input{};
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t max_output = 64 * 1024 * 1024;
  // Over the limit, answer the output read so far (RunOutput::timed_out)
  // instead of the Timeout error.
  bool output_on_timeout = false;
  // End the whole group as soon as the child itself exits, so that background
  // processes it left behind die with it (kill-on-close).
  bool kill_group_on_exit = false;
  // Once the child has exited (or was killed over the limit), wait at most this
  // long for the end of its output: a process that left the group may still
  // hold the pipes. Unset: wait for the end, within the limit.
  std::optional<std::chrono::milliseconds> drain_after_exit{};
  // Per stream, in place of max_output.
  std::optional<StreamCap> out_cap{};
  std::optional<StreamCap> err_cap{};
  // Ends the run early: the group is killed and the run fails (kind Cancelled).
  std::shared_ptr<rt::CancelToken> cancel{};
  // However the run ends, also end what the child started outside its group
  // (a process that called setsid), found by the marker of descendants.h, and
  // wait until they are gone.
  bool end_descendants = false;
};

struct RunOutput {
  ExitStatus status{};
  std::string out{};  // raw bytes
  std::string err{};
  bool truncated = false;
  // Only with RunOptions::output_on_timeout: the limit passed, the group was
  // killed, and `status` is whatever the kill left (often empty).
  bool timed_out = false;
  // Only with RunOptions::drain_after_exit: the child exited but its streams
  // were still open when the drain limit passed (a process outside the child
  // held them), so the reading stopped there.
  bool drain_cut = false;
};

// Runs the command to its end, collecting stdout and stderr concurrently.
// A stream that passes a Refuse cap fails the run (kind InvalidInput, "<program>
// wrote more than <N> bytes to its standard output") after the group was killed.
// Over the limit the whole group is killed and the error (kind Timeout) says
// "<program> exceeded <N>s and was terminated" (see output_on_timeout). A
// child that exits unsuccessfully is not an error: see RunOutput::status. A
// start failure's context holds the system's text and number, as in
// "No such file or directory (os error 2)".
boost::asio::awaitable<Result<RunOutput>> run_to_completion(Command command,
                                                            RunOptions options = {});

}  // namespace qb::process
