/*
 * Runs a program on a pseudo-terminal and later ends its whole session. open() makes the two
 * descriptors; start() forks, the child makes the slave side its controlling terminal and execs,
 * and the parent waits on a pipe to learn whether that worked. From then on only the master side
 * stays here, for writes, resizing and the cloned readers. end_session() finds the session's
 * members in /proc, kills them and passes the program on for reaping. pid_ is 0 before a start and
 * again after end_session().
 */
#include "platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "util/text.h"
#include "util/process/job.h"

namespace qb::platform {

namespace {

Error system_error(int code) { return Error(ErrorKind::Io, os_error_text(code)); }

// Resetting to -1 makes a second call harmless: start() closes slave_ and the destructor comes to
// it again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sends the errno value to the parent, which waits for it in start(). _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void child_failed(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Only async-signal-safe calls between fork and exec: the parent has threads.
[[noreturn]] void run_child(int slave, int report, const char* program, char* const argv[],
                            char* const envp[], const char* cwd) {
  auto fail = [report](int code) { child_failed(report, code); };
  // A blocked signal mask and ignored signals survive exec, so both are reset here; otherwise the
  // program could, for example, inherit an ignored SIGPIPE.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  // Must come before TIOCSCTTY, since only a session leader can take a controlling terminal. It
  // also makes the session id equal to the child's pid, which end_session() relies on.
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the program
  // although `slave` itself has the flag.
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(slave, fd) < 0) fail(errno);
  // Nothing else of the studio's is inherited; the report pipe closes on exec.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != report) ::close(fd);
  ::syscall(SYS_close_range, 1024U, ~0U, 0U);
  if (::chdir(cwd) < 0) fail(errno);
  ::execve(program, argv, envp);
  // Reached only when execve failed, as a successful one does not return.
  child_failed(report, errno);
}

}  // namespace

Result<PtyProcess> PtyProcess::open(std::uint16_t rows, std::uint16_t cols) {
  int master = -1;
  int slave = -1;
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) < 0) return std::unexpected(system_error(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return PtyProcess(master, slave);
}

// The source is left with -1, -1 and 0, so its destructor closes nothing and its start() refuses.
PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      pid_(std::exchange(other.pid_, 0)) {}

PtyProcess& PtyProcess::operator=(PtyProcess&& other) noexcept {
  if (this != &other) {
    close_fd(master_);
    close_fd(slave_);
    master_ = std::exchange(other.master_, -1);
    slave_ = std::exchange(other.slave_, -1);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

// Neither kills nor reaps the program; that is end_session()'s work. The hang-up comes when the
// last descriptor of the master side closes, so a PtyReader still alive delays it.
PtyProcess::~PtyProcess() {
  close_fd(slave_);
  close_fd(master_);
}

Result<void> PtyProcess::start(const std::filesystem::path& program,
                               const std::filesystem::path& cwd,
                               const std::vector<std::string>& env) {
  // The slave_ test also refuses a start after end_session(), when pid_ is 0 again but the slave
  // side is long closed.
  if (pid_ != 0 || slave_ < 0) return fail(ErrorKind::Conflict, "the terminal already runs a program");
  // All strings and arrays are built before the fork, because the child must not allocate: another
  // thread may have held the heap's lock at that moment. The pointers borrow from these strings
  // and from `env`.
  const std::string program_text = program.string();
  const std::string cwd_text = cwd.string();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec is what signals success: a working exec closes the child's write end and the
  // parent reads 0 bytes.
  if (::pipe2(report, O_CLOEXEC) < 0) return std::unexpected(system_error(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(system_error(code));
  }
  if (pid == 0) run_child(slave_, report[1], program_text.c_str(), argv.data(), envp.data(), cwd_text.c_str());
  ::close(report[1]);
  // The parent's own write end had to be closed first, or this read would never see the end. If
  // the program does not exist, the child sends ENOENT and the read returns a whole int; after a
  // successful exec it returns 0.
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // The failed child is reaped here, so no zombie stays. pid_ is still 0 and slave_ still open,
    // so start() may be tried again.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error(code));
  }
  pid_ = pid;
  // Only the session holds the terminal now, so that the read sees its end
  // once the last of its processes has gone.
  close_fd(slave_);
  return {};
}

PtyReader::~PtyReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PtyReader> PtyProcess::clone_reader() const {
  // The duplicate belongs to the reader and stays valid after this object closes master_.
  const int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  return PtyReader(fd);
}

Result<std::size_t> PtyReader::read(std::span<char> buffer) const {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // Linux answers EIO on the controlling side once no process holds the
    // terminal any more: that is its end, not a failure.
    if (errno == EIO) return std::size_t{0};
    return std::unexpected(system_error(errno));
  }
}

// The terminal may take only part: if 6 of 10 bytes are written, the next round sends the
// remaining 4. After an error, earlier parts have already been delivered.
Result<void> PtyProcess::write_all(std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<void> PtyProcess::resize(std::uint16_t rows, std::uint16_t cols) const {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  // When the size changes, the kernel tells the terminal's foreground process group with SIGWINCH.
  if (::ioctl(master_, TIOCSWINSZ, &size) < 0) return std::unexpected(system_error(errno));
  return {};
}

void PtyProcess::end_session() {
  if (pid_ == 0) return;
  // The list leaves out the leader, which is killed separately afterwards and then reaped. Setting
  // pid_ to 0 makes a repeated call do nothing.
  for (const pid_t member : session_processes(pid_)) ::kill(member, SIGKILL);
  ::kill(pid_, SIGKILL);
  process::detail::reap_later(pid_);
  pid_ = 0;
}

std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    // The number must span the whole name, so entries such as "self" are passed over.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size())
      continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::string stat;
    // A process that ended since the folder was read has no stat left and is skipped.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp session …; comm may hold spaces and ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    int field = 0;
    pid_t session = -1;
    std::size_t at = 0;
    while (at < rest.size() && field < 5) {
      while (at < rest.size() && rest[at] == ' ') ++at;
      const std::size_t end = rest.find(' ', at);
      const std::string_view token = rest.substr(at, end == std::string_view::npos ? rest.size() - at : end - at);
      ++field;
      // Counted after the name: state 1, parent 2, process group 3, session 4. In " S 10 42 42"
      // the fourth token gives session 42.
      if (field == 4) std::from_chars(token.data(), token.data() + token.size(), session);
      at = end == std::string_view::npos ? rest.size() : end;
    }
    // The leader itself is left out, so callers must deal with `sid` on their own.
    if (session == sid && pid != sid) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

}  // namespace qb::platform
