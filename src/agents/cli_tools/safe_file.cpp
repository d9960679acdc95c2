/*
 * Checks, reads and replaces configuration files through POSIX calls, so that links and short
 * writes are handled explicitly. The low-level helpers report a plain errno, and the public
 * functions turn it into an error whose text carries at most the file's final name. The write does
 * not check the path itself: a caller runs check_config_target first and writes afterwards. No
 * state is kept between calls.
 */
#include "agents/cli_tools/safe_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/hashed_copy.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace {

Error safety(std::string_view message, const fs::path& target) {
  return Error(ErrorKind::InvalidInput, safety_message(message, target));
}

// Whether `path` starts with the components of `root`, compared exactly.
bool is_under(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so /home/user2 does not count as under /home/user, which a
  // plain text prefix test would accept.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A folder on the way: missing is fine; anything but a plain directory is refused.
Result<void> check_folder(const fs::path& folder, const fs::path& target) {
  struct stat st {};
  // lstat looks at the link itself, so a link that points to a real directory still fails the
  // directory test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(safety("cannot inspect a folder on the path", target));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(safety("a folder on the path is a link or not a folder", target));
  }
  return {};
}

// Flushes the folder's own entries, which is what makes a rename in it durable. Returns 0 or the
// errno, saved before close can change it.
int fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// Returns 0 or an errno. write may accept fewer bytes than asked, so the loop goes on from `done`:
// if 4096 of 10000 bytes are taken, the next call offers the remaining 5904. An interrupted call
// is repeated without moving on.
int write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

std::expected<std::string, int> read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Opening a directory read-only succeeds, so it is recognised here and reported as EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EISDIR);
  }
  std::string out;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// "/home/u/.codex/config.toml" is shown as "config.toml"; a path ending in a separator has no
// final name and becomes "the file".
std::string safety_message(std::string_view message, const fs::path& target) {
  const fs::path name = target.filename();
  return fmt::format("{}: {}", message,
                     name.empty() ? std::string("the file") : valid_utf8(name.string()));
}

// Works in three steps: inspect the folders one by one, compare the resolved parent with the
// expected one, then inspect the target. It creates nothing, and a missing folder or target
// passes, so a first write can be checked too.
Result<void> check_config_target(const fs::path& target, const fs::path& guard_root) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(safety("no parent folder", target));
  }
  const bool under = is_under(target, guard_root);
  if (under) {
    const std::string root_text = normalised_path_text(guard_root.lexically_normal());
    // Climbs from the parent and stops before inspecting the guard root. For
    // /home/u/.codex/config.toml under /home/u only /home/u/.codex is inspected, so the root
    // itself may be a link. A missing folder does not end the climb, as one above it may still be
    // a link.
    for (fs::path folder = parent;; folder = folder.parent_path()) {
      if (normalised_path_text(folder.lexically_normal()) == root_text) break;
      TRY(check_folder(folder, target));
      // Ends the climb at the top of the path if the root's text was not met on the way.
      if (folder == folder.parent_path() || folder.parent_path().empty()) break;
    }
  } else {
    TRY(check_folder(parent, target));
  }
  std::error_code ec;
  if (under && fs::exists(parent, ec)) {
    // Normalised first: "home/a/../../etc" must not pass as the remainder "a/../../etc".
    const fs::path remainder =
        parent.lexically_normal().lexically_relative(guard_root.lexically_normal());
    if (remainder.empty() || *remainder.begin() == "..") {
      return std::unexpected(safety("the path left its folder", target));
    }
    // The root is resolved separately so that links in or above it are accepted. If /home leads to
    // /data/home, the root becomes /data/home/u, and with the remainder .codex the expected folder
    // is /data/home/u/.codex, which must equal the resolved parent.
    const fs::path real_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(safety("cannot resolve the folder", target));
    const fs::path real_root = fs::canonical(guard_root, ec);
    if (ec) return std::unexpected(safety("cannot resolve the folder", target));
    // A parent equal to the root gives the remainder "."; joining that would leave a trailing
    // separator after normalising, and the text comparison would fail.
    const fs::path expected = remainder == "." ? real_root : real_root / remainder;
    if (normalised_path_text(expected.lexically_normal()) != normalised_path_text(real_parent)) {
      return std::unexpected(safety("the folder resolves somewhere else", target));
    }
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(safety("cannot inspect the file", target));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(safety("the file is a link or not a regular file", target));
  }
  return {};
}

Result<void> write_config_file_atomically(const fs::path& target, std::string_view content) {
  // The callback always agrees, so the inner result can only be true or an error and the flag can
  // be dropped.
  TRY(write_config_file_atomically(target, content, [] { return true; }));
  return {};
}

Result<bool> write_config_file_atomically(const fs::path& target, std::string_view content,
                                          const std::function<bool()>& still_current) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(ErrorKind::InvalidInput, "the file has no parent folder");
  const std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name))
    return fail(ErrorKind::InvalidInput, "the file has no name");
  // The same folder keeps both names on one file system, which rename needs. For config.toml the
  // name looks like .config.toml.quillbark-1a2b3c4d.tmp, with a random part so that parallel
  // writes do not share it.
  const fs::path temp =
      folder / fmt::format(".{}.quillbark-{}.tmp", name, new_uuid_v4().substr(0, 8));
  // The user's file keeps its own permissions (it may hold keys); a new one is private.
  mode_t mode = 0600;
  struct stat st {};
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Takes the error as a value, so the unlink cannot change the errno being reported.
  auto failed = [&](int err) -> Result<bool> {
    ::unlink(temp.c_str());
    return fail(ErrorKind::Io, fmt::format("cannot write the file: {}", io_kind_name(err)));
  };
  // O_EXCL refuses an existing name, so a failure here leaves nothing of ours to delete and does
  // not go through `failed`.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(ErrorKind::Io, fmt::format("cannot write the file: {}", io_kind_name(errno)));
  // The mode given to open is reduced by the umask; fchmod sets the exact bits, before any content
  // is written.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd, content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close can report a late write error, but an earlier error takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(err);
  // Asked after the slow writing and flushing, to keep the gap between the answer and the rename
  // short.
  if (!still_current()) {
    ::unlink(temp.c_str());
    return false;
  }
  // Readers see either the old or the new file, never a partial one. Once this succeeds the target
  // is replaced, so a failed folder flush is ignored and the result is still true.
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
  (void)fsync_folder(folder);
  return true;
}

bool strip_bom(std::string& text) {
  if (!text.starts_with(kBom)) return false;
  text.erase(0, kBom.size());
  return true;
}

// A missing file gives nullopt while an empty one gives an empty string, so callers can tell them
// apart.
Result<std::optional<std::string>> read_config_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>{};
    return fail(ErrorKind::Io, fmt::format("read failed: {}", io_kind_name(bytes.error())));
  }
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidInput, "not UTF-8");
  strip_bom(*bytes);
  return std::optional<std::string>(std::move(*bytes));
}

std::string normalised_path_text(const fs::path& path) {
  return valid_utf8(path.string());
}

// Makes the path absolute without resolving links; if that fails, the path is returned as given.
fs::path extended_length_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace qb::cli_tools
