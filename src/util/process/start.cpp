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

namespace qb::process {

namespace {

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
[[noreturn]] void child_failed(ChildArgs* args, int error) {
  args->error = error;
  ::_exit(127);
}

// dup2, which leaves a descriptor already in place close-on-exec: then the
// flag is cleared instead, as posix_spawn does.
bool put(int from, int to) {
  if (from != to) return ::dup2(from, to) == to;
  const int flags = ::fcntl(from, F_GETFD);
  return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

int child_main(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  const StartOptions& options = *args->options;
  // This process's handlers must not run in the child, in its memory; the
  // ignored SIGPIPE goes back to its default too. Every signal stays blocked
  // until the exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool installed = (current.sa_flags & SA_SIGINFO) != 0 ||
                           (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!installed && sig != SIGPIPE) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_failed(args, errno);
  // Lowering a soft limit is always allowed.
  if (options.open_files != nullptr) ::setrlimit(RLIMIT_NOFILE, options.open_files);

  if (options.stdin_fd >= 0) {
    if (!put(options.stdin_fd, STDIN_FILENO)) child_failed(args, errno);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) child_failed(args, errno);
    if (null != STDIN_FILENO) {
      if (::dup2(null, STDIN_FILENO) != STDIN_FILENO) child_failed(args, errno);
      ::close(null);
    }
  }
  if (!put(options.stdout_fd, STDOUT_FILENO) || !put(options.stderr_fd, STDERR_FILENO))
    child_failed(args, errno);
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < args->descriptor_bound; ++fd) ::close(fd);
  }
  if (options.cwd != nullptr && ::chdir(options.cwd) != 0) child_failed(args, errno);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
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
  const pid_t child = ::clone(child_main, static_cast<char*>(stack) + kChildStack,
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
