#include "agents/cli_tools/config_edit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
// A lock held by another program is looked at again this often; there is
// nothing to wait on for a lock folder, and flock has no timed form.
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Held until destroyed; released by whoever took it.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  HeldLock(HeldLock&& other) noexcept
      : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)) {}
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  static HeldLock folder(fs::path folder) {
    HeldLock lock;
    lock.folder_ = std::move(folder);
    return lock;
  }
  static HeldLock flock_fd(int fd) {
    HeldLock lock;
    lock.fd_ = fd;
    return lock;
  }

 private:
  fs::path folder_;
  int fd_ = -1;
};

Result<HeldLock> take_program_lock(const WriteGuard& guard, const fs::path& path) {
  const auto deadline = Clock::now() + guard.lock_wait;
  bool waiting = false;
  auto wait_a_moment = [&] {
    if (!waiting && guard.on_wait) guard.on_wait();
    waiting = true;
    std::this_thread::sleep_for(kLockPoll);
  };
  if (guard.cli == AgentCli::Claude) {
    // Claude Code holds "<file>.lock" as a folder while it writes.
    const fs::path folder = path.string() + ".lock";
    for (;;) {
      if (::mkdir(folder.c_str(), 0700) == 0) return HeldLock::folder(folder);
      const int err = errno;
      if (err == ENOENT) return HeldLock{};  // no folder to lock in: nothing to race with
      if (err != EEXIST) {
        return fail(ErrorKind::Io, fmt::format("cannot write the file: {}", io_kind_name(err)));
      }
      if (Clock::now() >= deadline) return fail(ErrorKind::Conflict, std::string(kLockedText));
      wait_a_moment();
    }
  }
  if (guard.cli == AgentCli::Copilot) {
    // Copilot writes under flock(LOCK_EX) on ".mcp-writer.lock" beside its file.
    const fs::path file = path.parent_path() / ".mcp-writer.lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return HeldLock{};
      return fail(ErrorKind::Io, fmt::format("cannot write the file: {}", io_kind_name(err)));
    }
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return HeldLock::flock_fd(fd);
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return fail(ErrorKind::Io, fmt::format("cannot write the file: {}", io_kind_name(err)));
      }
      if (Clock::now() >= deadline) {
        ::close(fd);
        return fail(ErrorKind::Conflict, std::string(kLockedText));
      }
      wait_a_moment();
    }
  }
  return HeldLock{};
}

Result<std::optional<std::string>> current_bytes(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == ENOENT) return std::optional<std::string>{};
  return fail(ErrorKind::Io, fmt::format("read failed: {}", io_kind_name(bytes.error())));
}

bool same_bytes(const fs::path& path, const std::optional<std::string>& read) {
  auto now = current_bytes(path);
  return now && *now == read;
}

// Rounds of redoing an edit from a fresh read before giving up.
constexpr int kRounds = 8;

}  // namespace

Result<bool> edit_config_file(const WriteGuard& guard, const fs::path& path,
                              const ConfigEditFn& edit) {
  // Nothing, not even the lock folder, is made through a linked folder.
  if (!guard.root.empty()) TRY(check_config_target(path, guard.root));
  ASSIGN_OR_RETURN(HeldLock lock, take_program_lock(guard, path));
  const bool locked = guard.cli == AgentCli::Claude || guard.cli == AgentCli::Copilot;
  for (int round = 0; round < kRounds; ++round) {
    ASSIGN_OR_RETURN(auto before, current_bytes(path));
    ASSIGN_OR_RETURN(ConfigEdit change, edit(before));
    switch (change.action) {
      case ConfigEdit::Action::Keep:
        return false;
      case ConfigEdit::Action::Remove: {
        if (!locked && !same_bytes(path, before)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return fail(ErrorKind::Io,
                      fmt::format("cannot remove the file: {}", io_kind_name(errno)));
        }
        return true;
      }
      case ConfigEdit::Action::Write: {
        auto still_current = [&] { return locked || same_bytes(path, before); };
        ASSIGN_OR_RETURN(bool written,
                         write_config_file_atomically(path, change.bytes, still_current));
        if (written) return true;
        continue;  // another writer changed the file: redo from its content
      }
    }
  }
  return fail(ErrorKind::Conflict, "the file kept changing while it was written");
}

}  // namespace qb::cli_tools
