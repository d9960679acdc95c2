#include "util/process/start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/env/env.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
// glibc's own entry of clone(), which ThreadSanitizer does not wrap.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#endif

namespace qb::process {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone() takes every child for a fork: in the child it
// resets its books, which here are this process's (the memory is shared), and
// this process then refuses to start any thread ("starting new threads after
// multi-threaded fork"). Its wrappers of sigaction, dup2, close, _exit and the
// like would record the child's calls as this process's too (its own table of
// this process's signal handlers among them). So under it the child is made
// through glibc's entry and runs uninstrumented on raw system calls; the
// calls it makes that ThreadSanitizer does not wrap stay as they are.
#define QB_CHILD_SIDE __attribute__((no_sanitize("thread"), noinline))
constexpr auto start_child = ::__clone;

// The kernel's sigaction: a 64-signal mask, no glibc layout.
struct KernelAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};

QB_CHILD_SIDE bool child_handler(int sig, bool& installed) {
  KernelAction current;
  if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) return false;
  installed = (current.flags & SA_SIGINFO) != 0 ||
              (current.handler != SIG_DFL && current.handler != SIG_IGN);
  return true;
}
QB_CHILD_SIDE void child_default(int sig) {
  const KernelAction fallback;
  ::syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof fallback.mask);
}
QB_CHILD_SIDE void child_unblock() {
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}
QB_CHILD_SIDE int child_open(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags));
}
QB_CHILD_SIDE bool child_dup2(int from, int to) {
  return ::syscall(SYS_dup3, from, to, 0) == to;
}
QB_CHILD_SIDE void child_close(int fd) { ::syscall(SYS_close, fd); }
[[noreturn]] QB_CHILD_SIDE void child_exit(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}
#else
#define QB_CHILD_SIDE
constexpr auto start_child = ::clone;

bool child_handler(int sig, bool& installed) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  installed = (current.sa_flags & SA_SIGINFO) != 0 ||
              (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  return true;
}
void child_default(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
}
void child_unblock() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
int child_open(const char* path, int flags) { return ::open(path, flags); }
bool child_dup2(int from, int to) { return ::dup2(from, to) == to; }
void child_close(int fd) { ::close(fd); }
[[noreturn]] void child_exit(int status) { ::_exit(status); }
#endif

// Enough for the child's few frames of system calls.
constexpr std::size_t kChildStack = 64 * 1024;

struct ChildArgs {
  const StartOptions* options = nullptr;
  // The paths to try in turn, ending in a null.
  const char* const* candidates = nullptr;
  // Above every descriptor this process may hold.
  int descriptor_bound = 0;
  // Written by the child when the program could not be run.
  volatile int error = 0;
};

// The child shares this process's memory until its exec: from here on only
// system calls, no allocation and no lock.
[[noreturn]] QB_CHILD_SIDE void child_failed(ChildArgs* args, int error) {
  args->error = error;
  child_exit(127);
}

// dup2, which leaves a descriptor already in place close-on-exec: then the
// flag is cleared instead, as posix_spawn does.
QB_CHILD_SIDE bool put(int from, int to) {
  if (from != to) return child_dup2(from, to);
  const int flags = ::fcntl(from, F_GETFD);
  return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

QB_CHILD_SIDE int child_main(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  const StartOptions& options = *args->options;
  // This process's handlers must not run in the child, in its memory; the
  // ignored SIGPIPE goes back to its default too. Every signal stays blocked
  // until the exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    bool installed = false;
    if (!child_handler(sig, installed)) continue;
    if (!installed && sig != SIGPIPE) continue;
    child_default(sig);
  }
  if (::setpgid(0, 0) != 0) child_failed(args, errno);
  // Lowering a soft limit is always allowed.
  if (options.open_files != nullptr) ::setrlimit(RLIMIT_NOFILE, options.open_files);

  if (options.stdin_fd >= 0) {
    if (!put(options.stdin_fd, STDIN_FILENO)) child_failed(args, errno);
  } else {
    const int null = child_open("/dev/null", O_RDONLY);
    if (null < 0) child_failed(args, errno);
    if (null != STDIN_FILENO) {
      if (!child_dup2(null, STDIN_FILENO)) child_failed(args, errno);
      child_close(null);
    }
  }
  if (!put(options.stdout_fd, STDOUT_FILENO) || !put(options.stderr_fd, STDERR_FILENO))
    child_failed(args, errno);
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < args->descriptor_bound; ++fd) child_close(fd);
  }
  if (options.cwd != nullptr && ::chdir(options.cwd) != 0) child_failed(args, errno);

  child_unblock();
  // As execvp looks: a place that does not hold the program, or cannot be
  // searched, passes to the next; denied anywhere is what is told at the end.
  int error = ENOENT;
  bool denied = false;
  for (const char* const* candidate = args->candidates; *candidate != nullptr; ++candidate) {
    ::execve(*candidate, options.argv, options.envp);
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        error = errno;
        continue;
      default:
        child_failed(args, errno);
    }
  }
  child_failed(args, denied ? EACCES : error);
}

}  // namespace

int start_program(const StartOptions& options, pid_t& pid) {
  const std::string_view program(options.program);
  std::vector<std::string> paths;
  if (program.find('/') != std::string_view::npos) {
    paths.emplace_back(program);
  } else {
    // The same search as posix_spawnp's, on the PATH this process started
    // with, or the system's default; an empty entry is the current folder.
    const auto path = env::get("PATH");
    std::string_view rest = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      paths.push_back(entry.empty() ? std::string(program)
                                    : std::string(entry) + "/" + std::string(program));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<const char*> candidates;
  candidates.reserve(paths.size() + 1);
  for (const auto& p : paths) candidates.push_back(p.c_str());
  candidates.push_back(nullptr);

  ChildArgs args;
  args.options = &options;
  args.candidates = candidates.data();
  rlimit own{};
  args.descriptor_bound = ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < (1u << 30)
                              ? static_cast<int>(own.rlim_cur)
                              : 1 << 20;

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t child = start_child(child_main, static_cast<char*>(stack) + kChildStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child ran this process's instrumented code on that stack and never
  // returned from its frames: their guard marks would outlive the mapping and
  // fall on whatever is mapped there next.
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
#endif
  ::munmap(stack, kChildStack);
  if (child < 0) return clone_error;
  if (const int error = args.error; error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  pid = child;
  return 0;
}

}  // namespace qb::process
