/*
 * Keeps a second instance out by holding a non-blocking exclusive flock on a file in the run
 * folder. Acquiring goes from folder to descriptor to lock, and the descriptor ends up in a
 * move-only object whose destruction closes it and so frees the lock. The file itself stays
 * behind, since the lock, not the file's existence, marks a running instance.
 */
#include "platform/single_instance.h"
#include "util/private_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/data_dirs.h"
#include "util/text.h"

namespace qb::platform {

namespace fs = std::filesystem;

namespace {}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check a self-move would close the held descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> run_dir() {
  ASSIGN_OR_RETURN(fs::path local, local_data_dir());
  return local / kRunDirName;
}

Result<std::optional<InstanceLock>> try_acquire_instance_lock_in(const fs::path& run_folder) {
  if (auto created = create_private_dirs(run_folder); !created)
    return fail(ErrorKind::Io,
                fmt::format("create {}: {}", run_folder.string(), created.error().message()));
  const fs::path file = run_folder / kInstanceLockFileName;
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(ErrorKind::Io, fmt::format("open {}: {}", file.string(), errno_text(errno)));
  // Owning the descriptor before flock runs means the failure returns below close it too.
  InstanceLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(ErrorKind::Io, fmt::format("lock {}: {}", file.string(), errno_text(errno)));
  }
  return std::optional<InstanceLock>(std::move(lock));
}

Result<std::optional<InstanceLock>> try_acquire_instance_lock() {
  ASSIGN_OR_RETURN(fs::path folder, run_dir());
  return try_acquire_instance_lock_in(folder);
}

}  // namespace qb::platform
