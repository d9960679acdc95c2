#pragma once
// Programs on a pseudo-terminal: the program runs as the leader of a session
// of its own whose controlling terminal is the pty, so that job control, line
// editing and window sizes work as in a terminal window. The controlling side
// stays here: output is read from it, input written to it.
//
//   ASSIGN_OR_RETURN(auto pty, PtyProcess::open(24, 80));          // "openpty: …"
//   TRY(pty.start("/bin/bash", "/home/me/game", env));              // spawn error text
//   ASSIGN_OR_RETURN(auto reader, pty.clone_reader());          // for the reading thread
//   reader.read(buffer);   // bytes, 0 at the end (the terminal closed), or an error
//   pty.end_session();  // every process of the session, jobs started in it too

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qb::platform {

// A reader of a terminal's output with a descriptor of its own, so that the
// thread blocked in it never reads a descriptor the terminal closed and the
// system gave to someone else.
class PtyReader {
 public:
  explicit PtyReader(int fd) : fd_(fd) {}
  PtyReader(PtyReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PtyReader& operator=(PtyReader&&) = delete;
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  ~PtyReader();

  // Blocks until output comes: the number of bytes, 0 once the terminal has
  // closed (every process of it gone), or the read's error.
  Result<std::size_t> read(std::span<char> buffer) const;

 private:
  int fd_ = -1;
};

class PtyProcess {
 public:
  // A pty of `rows` by `cols`; errors are the system's text.
  static Result<PtyProcess> open(std::uint16_t rows, std::uint16_t cols);

  PtyProcess(PtyProcess&&) noexcept;
  PtyProcess& operator=(PtyProcess&&) noexcept;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Closes the controlling side; a session still running gets its hang-up.
  ~PtyProcess();

  // Starts `program` (an absolute path, no arguments) in `cwd` with exactly
  // `env` ("NAME=value" entries). Once only.
  Result<void> start(const std::filesystem::path& program, const std::filesystem::path& cwd,
                     const std::vector<std::string>& env);

  pid_t pid() const noexcept { return pid_; }

  Result<PtyReader> clone_reader() const;
  // All of `bytes`, or the write's error.
  Result<void> write_all(std::span<const std::uint8_t> bytes) const;
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;

  // KILL to every process of the program's session, the jobs it started
  // included; the program itself is reaped in the background.
  void end_session();

 private:
  PtyProcess(int master, int slave) : master_(master), slave_(slave) {}
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = 0;
};

// The processes whose session id is `sid`, from /proc.
std::vector<pid_t> session_processes(pid_t sid);

}  // namespace qb::platform
