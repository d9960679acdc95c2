/*
 * Opens project files for reading and project folders as descriptors, without following links.
 * Both functions leave the way to the entry to the project walk and then decide what its result
 * means: a missing file is an empty optional, while a missing folder is an error.
 */
#include "core/project_files/no_follow_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/project_files/project_walk.h"

namespace qb::project_files {

PathResult<std::optional<OpenedProjectFile>> open_project_file_no_follow(
    const ResolvedFolder& folder, std::string_view rel) {
  auto child = detail::walk_child(folder, rel);
  if (!child) {
    // A missing folder on the way means the file is absent too, so it is no error; other refusals
    // are passed on.
    if (child.error().kind == ProjectPathErrorKind::MissingFolder) {
      return std::optional<OpenedProjectFile>();
    }
    return std::unexpected(std::move(child).error());
  }
  if (!child->parent) return std::optional<OpenedProjectFile>();
  auto st = detail::stat_at(child->parent.get(), child->last);
  if (!st) {
    if (detail::is_missing(st.error())) return std::optional<OpenedProjectFile>();
    return std::unexpected(ProjectPathError::io(child->rel, std::strerror(st.error())));
  }
  if (S_ISLNK(st->st_mode)) return std::unexpected(ProjectPathError::link(child->rel));
  if (!S_ISREG(st->st_mode)) return std::unexpected(ProjectPathError::not_regular(child->rel));
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  detail::Fd fd(
      ::openat(child->parent.get(), child->last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // The entry became a link after the check; one that disappeared counts as absent, as before
    // the open.
    if (err == ELOOP) return std::unexpected(ProjectPathError::link(child->rel));
    if (detail::is_missing(err)) return std::optional<OpenedProjectFile>();
    return std::unexpected(ProjectPathError::io(child->rel, std::strerror(err)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(ProjectPathError::io(child->rel, std::strerror(errno)));
  }
  // Checks the object actually opened, which may not be the one looked at by name.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(ProjectPathError::not_regular(child->rel));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The size comes from the open descriptor, so it belongs to this file, but it is only a snapshot
  // and the file may still grow or shrink.
  return std::optional<OpenedProjectFile>(
      OpenedProjectFile{std::move(fd), static_cast<std::uint64_t>(opened.st_size)});
}

PathResult<UniqueFd> open_project_folder_no_follow(const std::filesystem::path& root,
                                                   std::string_view rel) {
  auto opened = detail::open_in_project(root, rel);
  if (!opened) return std::unexpected(std::move(opened).error());
  // The walk can succeed without a folder to open; callers need a usable descriptor, so that
  // becomes an error.
  if (!opened->folder.canonical_target || !opened->fd)
    return std::unexpected(ProjectPathError::missing_folder(std::string(rel)));
  return std::move(opened->fd);
}

}  // namespace qb::project_files
