#include "util/net/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qb::net {

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(ErrorKind::Io, std::strerror(errno));
  return static_cast<std::uint64_t>(raised.rlim_cur);
}

}  // namespace qb::net
