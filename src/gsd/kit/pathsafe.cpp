/*
 * Resolves relative components under a root folder and reads small text files there without
 * following links below the root. Resolving comes first: it inspects each existing component, then
 * compares real locations. A path that does not exist yet still resolves, so success does not mean
 * there is a file. The reader therefore looks again, opens the file, checks the opened descriptor
 * and limits the bytes it takes. Failures keep two kinds apart, refused by a rule and unreadable
 * by the system, and contained_join maps these to different error kinds.
 */
#include "gsd/kit/pathsafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/project_files/project_path.h"
#include "util/process/line_reader.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

std::string display_form(std::span<const std::string> components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

KitPathError refused(std::string_view display, std::string_view reason) {
  return {KitPathFailure::Refused, fmt::format("refused path '{}': {}", display, reason)};
}

KitPathError unreadable(std::string message) {
  return {KitPathFailure::Unreadable, std::move(message)};
}

// ENOTDIR means that a parent is a plain file, so the entry below it cannot exist either.
bool is_missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// The root's components are a prefix of the path's, compared exactly: Linux
// file names are case-sensitive, so two spellings are two different files.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not characters: /a/kit is no prefix of /a/kitten, though the
  // text is.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

KitFileRead read_failure(const KitPathError& error) {
  return {error.failure == KitPathFailure::Refused ? KitFileRead::Kind::Refused
                                                   : KitFileRead::Kind::Unreadable,
          error.message};
}

using Fd = UniqueFd;

}  // namespace

// The components must already have passed the relative path check: "/=" with an absolute component
// would replace the root, and the containment test runs only when the whole path exists.
std::expected<fs::path, KitPathError> resolve_kit_path(const fs::path& root,
                                                       std::span<const std::string> components) {
  const std::string display = display_form(components);
  fs::path joined = root;
  bool all_exist = true;
  for (const std::string& component : components) {
    joined /= component;
    // Below a missing component there is nothing to inspect, so the rest is only appended. With
    // "b" missing, a/b/c is checked at "a" and "b" and still returned in full.
    if (!all_exist) continue;
    struct stat st {};
    // lstat describes the link itself; stat would report its target and the link test below could
    // never match.
    if (::lstat(joined.c_str(), &st) != 0) {
      const int err = errno;
      if (is_missing(err)) {
        all_exist = false;
        continue;
      }
      return std::unexpected(
          unreadable(fmt::format("cannot inspect '{}': {}", display, errno_text(err))));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(refused(display, "a symlink or junction is on the path"));
  }
  // canonical fails on a path that does not exist, so such a path is returned here.
  if (!all_exist) return joined;

  std::error_code ec;
  // The root may itself be reached through a link. Both sides are made canonical, or a path inside
  // such a root would seem to lie outside it.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(unreadable("cannot resolve the root: " + ec.message()));
  const fs::path canonical_path = fs::canonical(joined, ec);
  if (ec)
    return std::unexpected(
        unreadable(fmt::format("cannot resolve '{}': {}", display, ec.message())));
  if (!starts_with_components(canonical_path, canonical_root))
    return std::unexpected(refused(display, "resolves outside the root"));
  return joined;
}

KitFileRead read_kit_file(const fs::path& root, std::span<const std::string> components,
                          std::uint64_t max_bytes) {
  auto resolved = resolve_kit_path(root, components);
  if (!resolved) return read_failure(resolved.error());
  const std::string display = display_form(components);
  const fs::path& path = *resolved;

  struct stat st {};
  // Needed although the path was just resolved, because a missing file resolves successfully; this
  // is where it becomes Absent.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (is_missing(err)) return {KitFileRead::Kind::Absent};
    return {KitFileRead::Kind::Unreadable,
            fmt::format("cannot inspect '{}': {}", display, errno_text(err))};
  }
  // Only plain files are read: opening a pipe or a device could block or
  // never end.
  if (!S_ISREG(st.st_mode)) return read_failure(refused(display, "not a regular file"));
  // Spares opening a file that is plainly too long. The limit is inclusive: with 64, a file of 64
  // bytes is read and one of 65 is not.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return {KitFileRead::Kind::TooLarge};

  // O_NOFOLLOW makes the open fail with ELOOP if the last component has become a link, and
  // O_NONBLOCK keeps it from waiting if a pipe has taken its place.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (is_missing(err)) return {KitFileRead::Kind::Absent};
    if (err == ELOOP) return read_failure(refused(display, "not a regular file"));
    return {KitFileRead::Kind::Unreadable,
            fmt::format("cannot open '{}': {}", display, errno_text(err))};
  }
  // The entry may have been swapped between the look and the open.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return read_failure(refused(display, "not a regular file"));

  std::string bytes;
  char buffer[8192];
  // Running on at exactly max_bytes lets one more read tell the end of the file from excess
  // content. Memory stays bounded by max_bytes plus one buffer.
  while (bytes.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {KitFileRead::Kind::Unreadable,
              fmt::format("cannot read '{}': {}", display, errno_text(errno))};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The bounded read is the one that holds: the file may have grown since.
  if (bytes.size() > max_bytes) return {KitFileRead::Kind::TooLarge};
  // A text that the repair would change is reported as unreadable, so callers never receive
  // altered content.
  if (process::repair_utf8(bytes) != bytes)
    return {KitFileRead::Kind::Unreadable, fmt::format("'{}' is not valid UTF-8", display)};
  return {KitFileRead::Kind::Text, std::move(bytes)};
}

// Refusals become InvalidInput and system failures Io. The target need not exist, so callers must
// handle a missing file themselves.
Result<fs::path> contained_join(const fs::path& root, std::string_view relative) {
  auto components = project_files::check_relative_path(relative);
  if (!components) return fail(ErrorKind::InvalidInput, components.error());
  auto resolved = resolve_kit_path(root, *components);
  if (!resolved)
    return fail(resolved.error().failure == KitPathFailure::Refused ? ErrorKind::InvalidInput
                                                                    : ErrorKind::Io,
                resolved.error().message);
  return *resolved;
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace qb::gsd
