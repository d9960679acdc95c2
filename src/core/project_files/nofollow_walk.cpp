/*
 * Opens folders below a root one component at a time, so each step starts from a descriptor
 * already held and not from a path that may have changed meanwhile. In walk_folders, stat_at looks
 * at a name, openat takes it, and the new descriptor replaces the last one. canonical_of and
 * begins_with then let a caller check where such a descriptor lies. Errors are plain errno values,
 * except from canonical_of, which returns error codes.
 */
#include "core/project_files/nofollow_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qb::project_files::detail {

std::error_code errno_code(int err) noexcept {
  return {err, std::generic_category()};
}

std::expected<Fd, int> open_root(const std::filesystem::path& root) {
  // O_PATH needs no read permission on the folder; the descriptor serves as a starting point for
  // the *at calls and for fstat, not for reading.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<struct stat, int> stat_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

Walk walk_folders(Fd start, std::span<const std::string> components) {
  Walk walk{std::move(start), 0, false, 0};
  for (const std::string& name : components) {
    auto st = stat_at(walk.fd.get(), name);
    if (!st) {
      walk.error = st.error();
      return walk;
    }
    if (S_ISLNK(st->st_mode)) {
      walk.link = true;
      return walk;
    }
    if (!S_ISDIR(st->st_mode)) return walk;
    // O_NOFOLLOW still matters after the stat above: the name may have become a link between the
    // two calls.
    const int next =
        ::openat(walk.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      // The folder was replaced since it was read; say what stands there now.
      auto again = stat_at(walk.fd.get(), name);
      if (again && S_ISLNK(again->st_mode)) {
        walk.link = true;
      } else if (!again || S_ISDIR(again->st_mode)) {
        walk.error = again ? err : again.error();
      }
      return walk;
    }
    walk.fd = Fd(next);
    ++walk.depth;
  }
  return walk;
}

std::expected<std::filesystem::path, std::error_code> canonical_of(
    int fd, const std::filesystem::path& fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  // A removed folder has no path any more.
  if (st.st_nlink == 0) return std::unexpected(errno_code(ENOENT));
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.data(), target.data(), target.size());
  // A result that fills the buffer may have been cut short, and one without a leading "/" is no
  // file system path; both go on to the fallback.
  if (n > 0 && static_cast<std::size_t>(n) < target.size() && target[0] == '/') {
    target.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(target);
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(fallback, ec);
  if (ec) return std::unexpected(ec);
  return canonical;
}

bool begins_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto [prefix_end, path_end] =
      std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  (void)path_end;
  // The whole prefix must be used up: "/a/b" is a prefix of "/a/b/c" but not of "/a/bc", since "b"
  // and "bc" differ as components.
  return prefix_end == prefix.end();
}

bool same_file(int a, int b) noexcept {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string join_rel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return joined;
}

std::string join_components(std::span<const std::string> components, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count && i < components.size(); ++i) {
    if (i > 0) joined += '/';
    joined += components[i];
  }
  return joined;
}

}  // namespace qb::project_files::detail
