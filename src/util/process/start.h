#pragma once
// Starts a program as posix_spawn would, with one more step before the
// program runs: its soft limit on open files goes back to the one this
// process was started with. This process raises its own for its many
// connections, while a program it starts expects the usual limit (one that
// sizes select() sets by it, or closes every descriptor up to it, would
// misbehave). posix_spawn has no such step, so the child is made here as
// posix_spawn makes it: a clone that shares this process's memory until its
// exec and makes nothing but system calls.

#include <sys/resource.h>
#include <sys/types.h>

namespace qb::process {

struct StartOptions {
  // Looked up on the start-up PATH when it holds no slash.
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;  // none: this process's
  // The child's RLIMIT_NOFILE; none: this process's.
  const rlimit* open_files = nullptr;
};

// Sets `pid` to the child's: in a process group of its own, SIGPIPE at its
// default, no signal blocked, no descriptor above standard error. Answers 0,
// or the errno of the failure as posix_spawn would (the program was not found,
// say), and then no child is left behind.
int start_program(const StartOptions& options, pid_t& pid);

}  // namespace qb::process
