/*
 * Creates, opens, replaces and removes files through descriptors and no-follow calls, so that a
 * link at the entry is refused or handled as an entry. The usual pattern is a look at the entry,
 * then a system call that itself refuses or withstands a change since that look. RealFolder holds
 * a folder descriptor, and its methods name entries relative to it, so renaming or swapping the
 * path above does not redirect them. Regular files are opened through open_regular_at and handed
 * out as OpenFile.
 */
#include "core/project_files/no_follow_files.h"

#include "util/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/project_files/project_path.h"
#include "core/project_files/project_walk.h"
#include "util/text.h"

namespace qb::project_files {

namespace {

using detail::Fd;

std::unexpected<Error> os_failure(int err) {
  return fail(ErrorKind::Io, os_error_text(err));
}

std::unexpected<Error> not_a_file(std::string_view name) {
  return fail(ErrorKind::InvalidInput,
              fmt::format("refusing to use {}: it is a link or not a file", name));
}

// Drops O_NONBLOCK again once the descriptor is known to be a regular file.
void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL sets the whole group of status flags, so the ones just read are passed back; otherwise
  // O_APPEND would be lost too.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A failed fstat counts as not regular, so the caller refuses the descriptor.
bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens `name` in `dirfd` as a regular file. Whatever stands there is looked
// at first without following it, so a FIFO or a device is never opened; the
// open itself refuses a link and is checked again for what it opened.
Result<OpenFile> open_regular_at(int dirfd, const std::string& name, int flags,
                                 std::string_view shown_name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A missing entry goes on to the open only when O_CREAT is given; any other failure of the
    // look ends here.
    if (!S_ISREG(st.st_mode)) return not_a_file(shown_name);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return os_failure(errno);
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO put there after the look, and O_NOCTTY keeps
  // a terminal from becoming the controlling one. The mode 0666 matters only on creation and is
  // reduced by the umask.
  Fd fd(
      ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    const int err = errno;
    // ELOOP is a link met by O_NOFOLLOW, EISDIR a folder opened for writing, and ENXIO a FIFO
    // without a reader opened for writing.
    if (err == ELOOP || err == EISDIR || err == ENXIO) return not_a_file(shown_name);
    return os_failure(err);
  }
  // Opening a folder or a FIFO for reading can succeed, so the open object is checked as well.
  if (!is_regular(fd.get())) return not_a_file(shown_name);
  make_blocking(fd.get());
  return OpenFile(std::move(fd));
}

std::string temp_name_for(std::string_view name) {
  // For "plan.md" this gives ".plan.md.tmp-" and a fresh UUID, so two writers of one file do not
  // share a temporary.
  return fmt::format(".{}.tmp-{}", name, new_uuid_v4());
}

}  // namespace

Result<std::string> OpenFile::read_to_end() {
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read so far is dropped; the caller gets the whole rest or an error.
      return os_failure(errno);
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> OpenFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // last 6. After an error the part already written stays in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<CreateOutcome> create_file_if_absent(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // Looks again rather than reusing the first result, because it also serves the case where the
  // entry appeared during the creation. If the entry has vanished by then, the result is ENOENT as
  // an Io error.
  const auto present = [&]() -> Result<CreateOutcome> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_failure(errno);
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::InvalidInput, std::string(kLinkAtTarget));
    return CreateOutcome::NotCreated;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return present();
  if (errno != ENOENT) return os_failure(errno);
  auto written = detail::write_temp_file_at(AT_FDCWD, path.c_str(), bytes);
  if (written) return CreateOutcome::Created;
  // Something appeared between the look and the exclusive create.
  if (written.error().value() == EEXIST) return present();
  return os_failure(written.error().value());
}

Result<OpenFile> open_agents_md_checked(const std::filesystem::path& path, OpenFor mode) {
  const int flags = mode == OpenFor::Read ? O_RDONLY : O_WRONLY | O_APPEND;
  auto opened = open_regular_at(AT_FDCWD, path.string(), flags, "AGENTS.md");
  // InvalidInput comes from open_regular_at only for a link or non-file, so it can be replaced by
  // the fixed sentence; system errors, including a missing file, pass through.
  if (!opened && opened.error().kind() == ErrorKind::InvalidInput)
    return fail(ErrorKind::InvalidInput, std::string(kAgentsMdNotAFile));
  return opened;
}

Result<RealFolder> RealFolder::open(const std::filesystem::path& base) {
  auto fd = detail::open_root(base);
  if (!fd) return os_failure(fd.error());
  return RealFolder(std::move(*fd), base);
}

Result<RealFolder> RealFolder::ensure_child(std::span<const std::string> components) const {
  // The names are checked in a loop of their own, so a bad third name does not leave the first two
  // folders behind.
  for (const std::string& name : components) {
    if (!is_plain_file_name(name))
      return fail(ErrorKind::InvalidInput, fmt::format("refusing the folder name '{}'", name));
  }
  // The descent replaces its own duplicate and leaves this folder's descriptor alone. With no
  // components the result is this same folder.
  Fd current(::dup(fd_->get()));
  if (!current) return os_failure(errno);
  std::filesystem::path path = path_;
  for (const std::string& name : components) {
    switch (detail::ensure_real_folder_at(current.get(), name.c_str())) {
      case FolderOutcome::Ok:
        break;
      case FolderOutcome::Link:
        return fail(ErrorKind::InvalidInput, fmt::format("refusing to use {}: it is a link", name));
      case FolderOutcome::Failed: {
        // Kept before the next fstatat, which may overwrite errno.
        const int err = errno;
        struct stat st {};
        // Failed covers both a non-folder in the way and a system failure; this look tells them
        // apart.
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode))
          return fail(ErrorKind::InvalidInput,
                      fmt::format("refusing to use {}: it is not a folder", name));
        return os_failure(err);
      }
    }
    // O_PATH is enough for looking up entries below and needs no read permission on the folder.
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      // Replaced by a link or a file since it was looked at.
      if (err == ELOOP || err == ENOTDIR)
        return fail(ErrorKind::InvalidInput,
                    fmt::format("refusing to use {}: it is a link or not a folder", name));
      return os_failure(err);
    }
    current = std::move(next);
    path /= name;
  }
  return RealFolder(std::move(current), std::move(path));
}

Result<void> RealFolder::replace_file(std::string_view name, std::string_view bytes) const {
  if (!is_plain_file_name(name))
    return fail(ErrorKind::InvalidInput, fmt::format("refusing the file name '{}'", name));
  const std::string target(name);
  struct stat st {};
  if (::fstatat(fd_->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return not_a_file(name);
  } else if (errno != ENOENT) {
    return os_failure(errno);
  }
  // The temporary lies in the same folder because a rename cannot cross file systems.
  const std::string temp = temp_name_for(name);
  if (auto written = detail::write_temp_file_at(fd_->get(), temp.c_str(), bytes); !written)
    return os_failure(written.error().value());
  // The rename replaces the entry itself: should a link or a FIFO have taken
  // the target's place since the look above, it is replaced, never followed.
  if (::renameat(fd_->get(), temp.c_str(), fd_->get(), target.c_str()) != 0) {
    // Saved before the unlinkat, which may overwrite errno while it clears away the temporary.
    const int err = errno;
    ::unlinkat(fd_->get(), temp.c_str(), 0);
    if (err == EISDIR) return not_a_file(name);
    return os_failure(err);
  }
  // The rename changes the folder, not the file's data, so the folder is synced after it.
  detail::sync_folder(fd_->get());
  return {};
}

Result<OpenFile> RealFolder::open_append(std::string_view name) const {
  if (!is_plain_file_name(name))
    return fail(ErrorKind::InvalidInput, fmt::format("refusing the file name '{}'", name));
  return open_regular_at(fd_->get(), std::string(name), O_WRONLY | O_APPEND | O_CREAT, name);
}

Result<CreateOutcome> RealFolder::create_file_if_absent(std::string_view name,
                                                        std::string_view bytes) const {
  if (!is_plain_file_name(name))
    return fail(ErrorKind::InvalidInput, fmt::format("refusing the file name '{}'", name));
  const std::string target(name);
  const auto present = [&]() -> Result<CreateOutcome> {
    struct stat st {};
    if (::fstatat(fd_->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_failure(errno);
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::InvalidInput, std::string(kLinkAtTarget));
    return CreateOutcome::NotCreated;
  };
  struct stat st {};
  if (::fstatat(fd_->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return present();
  if (errno != ENOENT) return os_failure(errno);
  // Written straight under the final name: the exclusive creation is what guarantees that nothing
  // present is overwritten, which a rename would not do.
  auto written = detail::write_temp_file_at(fd_->get(), target.c_str(), bytes);
  if (written) {
    detail::sync_folder(fd_->get());
    return CreateOutcome::Created;
  }
  if (written.error().value() == EEXIST) return present();
  return os_failure(written.error().value());
}

Result<RemoveOutcome> remove_file_no_follow(const std::filesystem::path& root,
                                            std::span<const std::string> components) {
  if (components.empty()) return fail(ErrorKind::InvalidInput, "no path to remove");
  auto start = detail::open_root(root);
  if (!start) return os_failure(start.error());
  // For {"a", "b", "c.txt"} this is 2: the walk opens a and b, and a depth below 2 means it
  // stopped early.
  const std::size_t folders = components.size() - 1;
  detail::Walk walk = detail::walk_folders(std::move(*start), components.first(folders));
  if (walk.depth < folders) {
    if (walk.link) return RemoveOutcome::FolderIsLink;
    if (walk.error == 0 || detail::is_missing(walk.error)) return RemoveOutcome::AlreadyGone;
    return os_failure(walk.error);
  }
  const std::string& name = components.back();
  auto st = detail::stat_at(walk.fd.get(), name);
  if (!st) {
    if (detail::is_missing(st.error())) return RemoveOutcome::AlreadyGone;
    return os_failure(st.error());
  }
  // unlinkat is called without AT_REMOVEDIR and takes no folders; checking first gives a fixed
  // EISDIR. A link at the end is removed itself, not its target.
  if (S_ISDIR(st->st_mode)) return os_failure(EISDIR);
  if (::unlinkat(walk.fd.get(), name.c_str(), 0) != 0) {
    // Someone else removed it after the look, which leaves the state the caller wanted.
    if (errno == ENOENT) return RemoveOutcome::AlreadyGone;
    return os_failure(errno);
  }
  return RemoveOutcome::Removed;
}

}  // namespace qb::project_files
