#pragma once
// Replacing a file that also belongs to the user (the art list, the game bible,
// workspace files, sound cues, approved art).
//
// write_project_file_guarded replaces one file only through a temporary sibling
// and a rename, only while the folder is still a real folder inside the project,
// and only while the file still has the stamp its writer read:
//
//   auto folder = resolve_in_project(root, "docs/assets");
//   auto bytes = read_project_file_capped(*folder, "assets.json", 1048576);
//   std::optional<std::string> seen = stamp(*bytes);  // or nullopt when the file was absent
//   ... change the text ...
//   auto done = write_project_file_guarded(root, "docs/assets", "assets.json",
//                                          ".assets.json.tmp-", 1048576, seen, text);
//
// Everything here blocks the calling thread; run it on a blocking thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/project_files/project_path.h"

namespace qb::project_files {

// The lowercase hexadecimal SHA-256 of `bytes` (64 characters): what a reader
// keeps of the file it read, and what the guarded write checks.
std::string stamp(std::string_view bytes);

enum class GuardedWriteErrorKind {
  Conflict,  // the file is not as the caller last saw it, or cannot be read; nothing replaced
  Link,      // a link is on the way, or the path resolves outside the project
  Path,      // the folder or a name was refused otherwise
  Io,        // the system refused, or the folder does not exist or is gone
};

struct GuardedWriteError {
  GuardedWriteErrorKind kind;
  std::optional<ProjectPathError> path;  // Path
  std::string message;                   // Io
  std::optional<std::int32_t> os_code;   // Io: the errno, when the system refused

  static GuardedWriteError conflict() { return {GuardedWriteErrorKind::Conflict, {}, {}, {}}; }
  static GuardedWriteError link() { return {GuardedWriteErrorKind::Link, {}, {}, {}}; }
  static GuardedWriteError path_refused(ProjectPathError error) {
    return {GuardedWriteErrorKind::Path, std::move(error), {}, {}};
  }
  static GuardedWriteError io(std::string message, std::optional<std::int32_t> os_code = {}) {
    return {GuardedWriteErrorKind::Io, {}, std::move(message), os_code};
  }

  friend bool operator==(const GuardedWriteError&, const GuardedWriteError&) = default;
};

// A short English description for logs.
std::string to_string(const GuardedWriteError& error);
// The refusal as an Error (Conflict, InvalidInput for a link or refused path,
// the path's own kind, Io); the description is its sentence.
Error to_error(const GuardedWriteError& error);

using GuardedWriteResult = std::expected<void, GuardedWriteError>;

// Replaces `folder`/`file_name` under `root` with `content`. `expected_stamp`
// is the stamp of the bytes the caller read, or nullopt when the file must not
// exist. `cap` is the largest present file the change check reads. The file
// name and the temporary prefix name entries of `folder` itself.
GuardedWriteResult write_project_file_guarded(const std::filesystem::path& root,
                                              std::string_view folder, std::string_view file_name,
                                              std::string_view temp_prefix, std::uint64_t cap,
                                              std::optional<std::string_view> expected_stamp,
                                              std::string_view content);

// Reads the file `rel` below `folder`, refusing links, folders and files over `cap`.
PathResult<std::string> read_project_file_capped(const ResolvedFolder& folder, std::string_view rel,
                                                 std::uint64_t cap);

// Creates `path` (failing when it exists), writes `bytes` and flushes them to
// the disk. On a failure after the creation the file is removed again.
std::expected<void, std::error_code> write_temp_file(const std::filesystem::path& path,
                                                     std::string_view bytes);

// Deletes the file; any failure is ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

enum class FolderOutcome { Ok, Link, Failed };

// Makes sure `path` is a real folder: a link gives Link, anything else that is
// not a folder gives Failed, and a missing folder is created (not its parents).
FolderOutcome ensure_real_folder(const std::filesystem::path& path);

}  // namespace qb::project_files
