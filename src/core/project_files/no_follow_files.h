#pragma once
// Files the studio adds to a user's project beside the user's own: created
// only where nothing is yet, opened only when they are plain files, and kept
// in folders that are real folders of the project.
//
// A cloned project may carry a link where the studio writes (AGENTS.md ->
// ~/.bashrc) or a FIFO that would hang a read, so nothing here follows a link
// or opens anything but a regular file:
//
//   auto made = create_file_if_absent(root / "AGENTS.md", text);   // Created or NotCreated
//   auto file = open_agents_md_checked(root / "AGENTS.md", OpenFor::Append);
//   auto folder = RealFolder::open(root).and_then([](const RealFolder& f) {
//     return f.ensure_child(std::vector<std::string>{".quillbark"});
//   });
//   folder->replace_file("plan.md", text);
//
// Everything here blocks the calling thread.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/project_files/nofollow_walk.h"
#include "util/error.h"

namespace qb::project_files {

inline constexpr std::string_view kLinkAtTarget = "refusing to write: a link is at the target path";
inline constexpr std::string_view kAgentsMdNotAFile =
    "refusing to use AGENTS.md: it is a link or not a file";

// An open regular file.
class OpenFile {
 public:
  explicit OpenFile(detail::Fd fd) noexcept : fd_(std::move(fd)) {}

  int native() const noexcept { return fd_.get(); }
  // Everything from the current position to the end.
  Result<std::string> read_to_end();
  // Every byte, at the end when the file was opened for appending.
  Result<void> write_all(std::string_view bytes);

 private:
  detail::Fd fd_;
};

enum class CreateOutcome { Created, NotCreated };

// Creates `path` with `bytes` when nothing is there: created exclusively,
// written and flushed to the disk (a failed write removes the file again).
// A file or folder already there is left alone (NotCreated); a link there,
// dangling or not, is refused with kLinkAtTarget (InvalidInput).
Result<CreateOutcome> create_file_if_absent(const std::filesystem::path& path,
                                            std::string_view bytes);

enum class OpenFor { Read, Append };

// Opens AGENTS.md without following a link. A link, a folder or anything else
// that is not a regular file (a FIFO, a device) is refused with
// kAgentsMdNotAFile (InvalidInput) before it is read from or written to.
// Appending never creates the file.
Result<OpenFile> open_agents_md_checked(const std::filesystem::path& path, OpenFor mode);

// A folder held open, reached without following any link below `base`.
class RealFolder {
 public:
  // Opens `base`, which the caller trusts (it may itself be reached through a link).
  static Result<RealFolder> open(const std::filesystem::path& base);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Opens each of `components` in turn below this folder, creating the
  // missing ones. A link or a non-folder on the way is refused; a component
  // that is empty, "." or "..", or holds "/", "\", ":" or a control
  // character is refused before anything is made.
  Result<RealFolder> ensure_child(std::span<const std::string> components) const;

  // Replaces the regular file `name` with `bytes` through a temporary sibling
  // and a rename, so a reader sees the old or the new file, never a part. A
  // link or anything but a regular file at `name` is refused and left alone.
  Result<void> replace_file(std::string_view name, std::string_view bytes) const;

  // Opens the regular file `name` for appending, creating it when missing;
  // refuses a link or anything but a regular file.
  Result<OpenFile> open_append(std::string_view name) const;

  // create_file_if_absent for the entry `name` of this folder, so that no
  // link on the way to it is followed either.
  Result<CreateOutcome> create_file_if_absent(std::string_view name, std::string_view bytes) const;

 private:
  RealFolder(detail::Fd fd, std::filesystem::path path) noexcept
      : fd_(std::make_shared<detail::Fd>(std::move(fd))), path_(std::move(path)) {}

  std::shared_ptr<detail::Fd> fd_;
  std::filesystem::path path_;
};

enum class RemoveOutcome { Removed, AlreadyGone, FolderIsLink };

// Removes the one entry (a file or a link, never a folder) at `components`
// below `root`, opening each folder on the way without following a link: a
// link where a folder of the path was gives FolderIsLink and nothing is
// removed; nothing there (or a file where a folder was) gives AlreadyGone.
// A folder at the end is refused with the system's text.
Result<RemoveOutcome> remove_file_no_follow(const std::filesystem::path& root,
                                            std::span<const std::string> components);

}  // namespace qb::project_files
