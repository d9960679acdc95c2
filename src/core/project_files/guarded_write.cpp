/*
 * Replaces a project file in one step, and only if it still is what the caller last saw. The
 * content goes to a synced temporary sibling first; then the target is compared with the expected
 * stamp, the folder is resolved a second time and matched with the first, and a rename puts the
 * new file in place. The steps from the comparison to the rename work through the folder
 * descriptor opened at the start, so a folder swapped at the same path cannot redirect them. The
 * capped reader serves both this comparison and callers that read project files.
 */
#include "core/project_files/guarded_write.h"

#include "util/uuid.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/project_files/guarded_write_testing.h"
#include "core/project_files/nofollow_walk.h"
#include "core/project_files/project_walk.h"
#include "core/project_files/relative_path.h"
#include "util/text.h"

namespace qb::project_files {

namespace {

using detail::Fd;

// Five attempts have four pauses between them, so an entry that stays busy delays the caller by
// about 160 ms before the error is returned.
constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRenamePause{40};

// What a held file makes rename report: a share or lock held by another
// program on a shared or network file system, or a busy entry.
bool rename_may_pass_later(int err) {
  return err == EACCES || err == EBUSY || err == ETXTBSY;
}

// Returns 0 or the errno of the failed write. A write may take only part of the bytes: if 4 of 10
// are taken, the loop goes on with the other 6.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Folds Link and Outside into one kind, because callers treat both as a path that does not stay
// inside the project. Other path errors keep their detail.
GuardedWriteError from_path_error(ProjectPathError error) {
  if (error.kind == ProjectPathErrorKind::Link || error.kind == ProjectPathErrorKind::Outside) {
    return GuardedWriteError::link();
  }
  return GuardedWriteError::path_refused(std::move(error));
}

GuardedWriteError io_from_errno(int err) {
  return GuardedWriteError::io(errno_text(err), err);
}

// The present state of the target, as far as the change check is concerned.
// Unreadable is its own state: no stamp a caller passes, not even an empty
// one, may match it.
struct PresentState {
  enum Kind { Absent, Present, Unreadable } kind;
  std::string stamp;  // Present
};

// Only ENOENT counts as Absent. A failed stat of another kind, something that is not a regular
// file, a file over the cap or a failed read all become Unreadable, which blocks the write whether
// or not a stamp was expected.
PresentState present_state(int dirfd, const std::string& name, std::uint64_t cap,
                           const std::string& rel) {
  auto st = detail::stat_at(dirfd, name);
  if (!st) {
    if (st.error() == ENOENT) return {PresentState::Absent, {}};
    return {PresentState::Unreadable, {}};
  }
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > cap) {
    return {PresentState::Unreadable, {}};
  }
  auto bytes = detail::read_capped_at(dirfd, name, cap, rel);
  if (!bytes) return {PresentState::Unreadable, {}};
  return {PresentState::Present, stamp(*bytes)};
}

}  // namespace

// The SHA-256 of the bytes in lower-case hex, 64 characters. An empty file has a real stamp too,
// so it stays distinct from a file that does not exist.
std::string stamp(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL fails here; an empty stamp never equals a real one.
    return {};
  }
  return hex_lower({reinterpret_cast<const char*>(digest.data()), length});
}

Error to_error(const GuardedWriteError& error) {
  switch (error.kind) {
    case GuardedWriteErrorKind::Conflict:
      return Error(ErrorKind::Conflict, to_string(error), "guarded write");
    case GuardedWriteErrorKind::Link:
      return Error(ErrorKind::InvalidInput, to_string(error), "guarded write");
    case GuardedWriteErrorKind::Path:
      if (error.path) return to_error(*error.path);
      return Error(ErrorKind::InvalidInput, to_string(error), "guarded write");
    case GuardedWriteErrorKind::Io:
      break;
  }
  return Error(ErrorKind::Io, to_string(error), "guarded write");
}

std::string to_string(const GuardedWriteError& error) {
  switch (error.kind) {
    case GuardedWriteErrorKind::Conflict:
      return "the file changed since it was read";
    case GuardedWriteErrorKind::Link:
      return "a link is on the way, or the path leaves the project";
    case GuardedWriteErrorKind::Path:
      return error.path ? to_string(*error.path) : "the path was refused";
    case GuardedWriteErrorKind::Io:
      return error.os_code ? fmt::format("{} (os error {})", error.message, *error.os_code)
                           : error.message;
  }
  return "unknown write error";
}

namespace detail {

// O_EXCL makes creation fail if the name is taken, so an existing file is never overwritten. The
// fsync comes before the caller's rename, so that a crash cannot leave the final name pointing at
// data that was not yet written out.
std::expected<void, std::error_code> write_temp_file_at(int dirfd, const char* name,
                                                        std::string_view bytes) {
  const int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(detail::errno_code(errno));
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The first error wins: a failure of close is kept only if writing and syncing went well. EINTR
  // is no failure here, since the data has already been synced.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, name, 0);
    return std::unexpected(detail::errno_code(err));
  }
  return {};
}

// Makes the rename itself durable, as far as the file system allows. Opening "." gives fsync a
// readable descriptor however dirfd was opened. Failures are ignored because the new file is
// already in place, and reporting an error would tell the caller that nothing was written.
void sync_folder(int dirfd) {
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Checks the entry by name before opening it, then checks the open descriptor again, because the
// entry can be replaced between the two. O_NONBLOCK keeps the open from waiting on a FIFO that was
// put there meanwhile.
PathResult<std::string> read_capped_at(int dirfd, const std::string& name, std::uint64_t cap,
                                       const std::string& rel) {
  auto st = stat_at(dirfd, name);
  if (!st) return std::unexpected(ProjectPathError::io(rel, errno_text(st.error())));
  if (!S_ISREG(st->st_mode)) return std::unexpected(ProjectPathError::not_regular(rel));
  if (static_cast<std::uint64_t>(st->st_size) > cap) {
    return std::unexpected(ProjectPathError::too_large(rel));
  }
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(ProjectPathError::not_regular(rel));
    return std::unexpected(ProjectPathError::io(rel, errno_text(err)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(ProjectPathError::io(rel, errno_text(errno)));
  }
  if (!S_ISREG(opened.st_mode)) return std::unexpected(ProjectPathError::not_regular(rel));

  // Read one byte past the cap, so that a file that grew since is caught.
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  std::string bytes;
  // One byte more than the file size leaves room for the read that reports the end. With a cap of
  // 100 and a file of 10 bytes, limit is 101 and the buffer 11: the first read gives 10, the next
  // gives 0. If the file has grown to 150, reading stops at 101 and the check after the loop
  // refuses it.
  bytes.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(opened.st_size) + 1)));
  std::uint64_t total = 0;
  while (total < limit) {
    if (total == bytes.size()) {
      // The buffer must grow before the next read: a read into zero bytes returns 0 and would pass
      // for the end of the file.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, total * 2 + 4096)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProjectPathError::io(rel, errno_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (total > cap) return std::unexpected(ProjectPathError::too_large(rel));
  bytes.resize(static_cast<std::size_t>(total));
  return bytes;
}

GuardedWriteResult write_project_file_guarded(const std::filesystem::path& root,
                                              std::string_view folder, std::string_view file_name,
                                              std::string_view temp_prefix, std::uint64_t cap,
                                              std::optional<std::string_view> expected_stamp,
                                              std::string_view content,
                                              const GuardedWriteHooks& hooks) {
  // The temporary file and the target must be siblings: only a rename inside
  // one folder replaces the file in one step.
  if (file_name.find('/') != std::string_view::npos) {
    return std::unexpected(
        GuardedWriteError::path_refused(ProjectPathError::invalid(std::string(file_name))));
  }
  const std::string target_name(file_name);

  auto first = open_in_project(root, folder);
  if (!first) return std::unexpected(from_path_error(std::move(first).error()));
  // The folder has to exist already; it is not created here.
  if (!first->folder.canonical_target || !first->fd) {
    return std::unexpected(GuardedWriteError::io(fmt::format("{} does not exist", folder)));
  }
  // Borrowed from first, which must stay alive until the function returns.
  const int dirfd = first->fd.get();

  const std::string temp_name = fmt::format("{}{}", temp_prefix, new_uuid_v4());
  if (temp_name.find('/') != std::string::npos) {
    return std::unexpected(GuardedWriteError::path_refused(ProjectPathError::invalid(temp_name)));
  }
  // Applies the path rules to the temporary name before anything is created; the result is used
  // for its error alone.
  if (auto temp = walk_child(first->folder, temp_name); !temp) {
    return std::unexpected(from_path_error(std::move(temp).error()));
  }

  // The content is written before the change check, which keeps the slow part out of the time
  // between check and rename. A failure returns directly and not through refuse: a partly written
  // file is already removed, and if the name was taken, that file belongs to someone else.
  if (auto written = write_temp_file_at(dirfd, temp_name.c_str(), content); !written) {
    return std::unexpected(
        GuardedWriteError::io(written.error().message(), written.error().value()));
  }
  // From here on each failure must leave through refuse, or the temporary file stays behind in the
  // project folder.
  const auto refuse = [&](GuardedWriteError error) -> GuardedWriteResult {
    ::unlinkat(dirfd, temp_name.c_str(), 0);
    return std::unexpected(std::move(error));
  };

  auto target = walk_child(first->folder, target_name);
  if (!target) return refuse(GuardedWriteError::conflict());

  // The change check reads the folder that was resolved, whatever stands at
  // its path by now; the identity check below ties the two together.
  const PresentState present = present_state(dirfd, target_name, cap, target->rel);
  // With a stamp, the file must exist and match it; without one, the file must not exist. So a
  // caller that passes no stamp can create a file but never replace one that this check sees.
  const bool unchanged =
      expected_stamp ? (present.kind == PresentState::Present && present.stamp == *expected_stamp)
                     : present.kind == PresentState::Absent;
  if (!unchanged) return refuse(GuardedWriteError::conflict());

  if (hooks.before_second_resolve) hooks.before_second_resolve();

  // Resolves the path from the root again, since a part of it may have been swapped while the
  // content was written. Success alone is not enough: the identity check below must find the same
  // folder.
  auto second = open_in_project(root, folder);
  if (!second) return refuse(from_path_error(std::move(second).error()));
  const auto gone = [&] { return GuardedWriteError::io(fmt::format("{} is gone", folder)); };
  if (!second->folder.canonical_target || !second->fd) return refuse(gone());
  if (auto again = walk_child(second->folder, target_name); !again) {
    return refuse(from_path_error(std::move(again).error()));
  }
  // Another real folder now at the same path: the one checked has left it.
  if (!same_file(dirfd, second->fd.get())) return refuse(gone());

  // A hook returns 0 or an errno, just as the expression around renameat does. With EBUSY each
  // time, attempts 1 to 4 pause and the fifth refuses; an error such as ENOSPC refuses at once.
  for (int attempt = 1;; ++attempt) {
    const int err = hooks.rename ? hooks.rename(dirfd, temp_name.c_str(), target_name.c_str())
                    : ::renameat(dirfd, temp_name.c_str(), dirfd, target_name.c_str()) == 0 ? 0
                                                                                            : errno;
    if (err == 0) break;
    if (!rename_may_pass_later(err) || attempt >= kRenameAttempts)
      return refuse(io_from_errno(err));
    std::this_thread::sleep_for(kRenamePause);
  }
  sync_folder(dirfd);
  return {};
}

}  // namespace detail

GuardedWriteResult write_project_file_guarded(const std::filesystem::path& root,
                                              std::string_view folder, std::string_view file_name,
                                              std::string_view temp_prefix, std::uint64_t cap,
                                              std::optional<std::string_view> expected_stamp,
                                              std::string_view content) {
  return detail::write_project_file_guarded(root, folder, file_name, temp_prefix, cap,
                                            expected_stamp, content, {});
}

PathResult<std::string> read_project_file_capped(const ResolvedFolder& folder, std::string_view rel,
                                                 std::uint64_t cap) {
  // An empty path means the folder itself, which is never a readable file. Its own error, if it
  // has one, is reported before the general refusal.
  if (rel.empty()) {
    auto itself = resolved_folder_itself(folder);
    if (!itself) return std::unexpected(std::move(itself).error());
    return std::unexpected(ProjectPathError::not_regular(folder.rel));
  }
  auto child = detail::walk_child(folder, rel);
  if (!child) return std::unexpected(std::move(child).error());
  // Without an open parent there is nothing to read from, so the result is the same error as for a
  // missing file.
  if (!child->parent) return std::unexpected(ProjectPathError::io(child->rel, errno_text(ENOENT)));
  return detail::read_capped_at(child->parent.get(), child->last, cap, child->rel);
}

std::expected<void, std::error_code> write_temp_file(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  // AT_FDCWD makes a relative path start at the current directory; an absolute path ignores it.
  return detail::write_temp_file_at(AT_FDCWD, path.c_str(), bytes);
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
}

namespace {

// Needs a stat taken without following links, as both calls below do; otherwise a link to a folder
// would pass for Ok.
FolderOutcome folder_outcome(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FolderOutcome::Link;
  return S_ISDIR(st.st_mode) ? FolderOutcome::Ok : FolderOutcome::Failed;
}

}  // namespace

namespace detail {

// Creates one level only: if the parent is missing, mkdirat fails too and the result is Failed. A
// link in place of the folder is reported as Link and left alone.
FolderOutcome ensure_real_folder_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return folder_outcome(st);
  if (errno != ENOENT) return FolderOutcome::Failed;
  if (::mkdirat(dirfd, name, 0777) == 0) return FolderOutcome::Ok;
  if (errno != EEXIST) return FolderOutcome::Failed;
  // Another writer made it meanwhile: decide on what it made.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return folder_outcome(st);
  return FolderOutcome::Failed;
}

}  // namespace detail

FolderOutcome ensure_real_folder(const std::filesystem::path& path) {
  return detail::ensure_real_folder_at(AT_FDCWD, path.c_str());
}

}  // namespace qb::project_files
