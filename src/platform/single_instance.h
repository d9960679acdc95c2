#pragma once
// One running instance per user: an exclusive flock on "quillbark.lock" in the
// private run folder under the local data folder. The lock lives as long as
// the InstanceLock object (the kernel also drops it when the process ends, so
// a crash never leaves a stale lock). The descriptor is close-on-exec: child
// processes never keep the lock alive.

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace qb::platform {

inline constexpr std::string_view kRunDirName = "run";
inline constexpr std::string_view kInstanceLockFileName = "quillbark.lock";

class InstanceLock {
 public:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

// local_data_dir() joined with "run".
Result<std::filesystem::path> run_dir();

// Takes the lock in `run_folder` (created private, 0700, when missing) without
// waiting. nullopt: another process (or another open of the lock file) holds
// it. An error: the folder or the lock file could not be used.
Result<std::optional<InstanceLock>> try_acquire_instance_lock_in(
    const std::filesystem::path& run_folder);
Result<std::optional<InstanceLock>> try_acquire_instance_lock();

}  // namespace qb::platform
