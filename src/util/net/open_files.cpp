/*
 * Raises the soft descriptor limit to the hard one and remembers the earlier limit. The mutex
 * orders raises; readers take no lock and rely on the atomic flag instead.
 */
#include "util/net/open_files.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qb::net {

namespace {

rlimit inherited{};
// Set once `inherited` holds the limit from before the first raise.
std::atomic<bool> inherited_kept{false};
std::mutex raise_mutex;

}  // namespace

Result<std::uint64_t> raise_open_file_limit() {
  std::lock_guard lock(raise_mutex);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  // Only the first raise saves its limit; a later one would overwrite it with an already raised
  // value.
  if (!inherited_kept.load(std::memory_order_relaxed)) {
    inherited = limit;
    // Release after the write, paired with the acquire below, so a reader that sees true also sees
    // the complete struct.
    inherited_kept.store(true, std::memory_order_release);
  }
  return static_cast<std::uint64_t>(raised.rlim_cur);
}

const rlimit* inherited_open_file_limit() {
  return inherited_kept.load(std::memory_order_acquire) ? &inherited : nullptr;
}

}  // namespace qb::net
