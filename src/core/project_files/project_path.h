#pragma once
// Safe access to files inside a user's project folder.
//
// A project folder belongs to the user and may hold links; it is often shared
// with Windows machines, where many names alias others. Every read or write the
// studio makes inside a project goes through these checks:
//   - text checks of a relative path written with forward slashes
//     (check_relative_path, is_plain_file_name, split_relative_path);
//   - file-system checks that resolve a folder or file under the project root,
//     refusing any link on the way and any result outside the project.
// Links are never followed below the root: every walk opens one component at a
// time from a descriptor of the root, with O_NOFOLLOW.
//
// All calls block on the file system and keep no state; run them where blocking
// is allowed. Callers that act on a result re-resolve right before acting
// (guarded_write.h does).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::project_files {

// A folder resolved under a project root.
struct ResolvedFolder {
  std::filesystem::path root;            // the root exactly as the caller passed it
  std::filesystem::path canonical_root;  // the fully resolved root
  std::filesystem::path full_path;       // root joined with the components of `rel` (not canonical)
  std::string rel;                       // the relative folder text as passed; empty for the root
  // The canonical form of full_path; set only when every component exists and is a folder.
  std::optional<std::filesystem::path> canonical_target;

  friend bool operator==(const ResolvedFolder&, const ResolvedFolder&) = default;
};

enum class ProjectPathErrorKind {
  Link,           // an existing component on the way is a link
  Outside,        // the canonical form of an existing path leaves the project (or the folder)
  Invalid,        // the relative text was refused by the text checks
  Root,           // the root cannot be canonicalised
  MissingFolder,  // the folder itself was asked for, and it does not exist
  TooLarge,       // a capped read found a file over its cap
  NotRegular,     // a folder was expected and something else found, or the reverse
  Io,             // inspecting, canonicalising or reading failed for another reason
};

// The refusal of every project-path operation.
struct ProjectPathError {
  ProjectPathErrorKind kind;
  // Link, Outside, TooLarge, NotRegular, Io: the relative text up to the
  // offending component, joined with "/". Invalid: the whole text as passed.
  // MissingFolder: the folder's rel. Root: empty.
  std::string rel;
  // Root: the root path, ": " and the system's error text. Io: the system's error text.
  std::string message;

  static ProjectPathError link(std::string rel) {
    return {ProjectPathErrorKind::Link, std::move(rel), {}};
  }
  static ProjectPathError outside(std::string rel) {
    return {ProjectPathErrorKind::Outside, std::move(rel), {}};
  }
  static ProjectPathError invalid(std::string rel) {
    return {ProjectPathErrorKind::Invalid, std::move(rel), {}};
  }
  static ProjectPathError root(std::string message) {
    return {ProjectPathErrorKind::Root, {}, std::move(message)};
  }
  static ProjectPathError missing_folder(std::string rel) {
    return {ProjectPathErrorKind::MissingFolder, std::move(rel), {}};
  }
  static ProjectPathError too_large(std::string rel) {
    return {ProjectPathErrorKind::TooLarge, std::move(rel), {}};
  }
  static ProjectPathError not_regular(std::string rel) {
    return {ProjectPathErrorKind::NotRegular, std::move(rel), {}};
  }
  static ProjectPathError io(std::string rel, std::string message) {
    return {ProjectPathErrorKind::Io, std::move(rel), std::move(message)};
  }

  friend bool operator==(const ProjectPathError&, const ProjectPathError&) = default;
};

// A short English description for logs, e.g. "link on the way: docs/assets".
std::string to_string(const ProjectPathError& error);
// The refusal as an Error: the description is its sentence, and the kind
// tells a refused path (InvalidInput) from a missing one and a system failure.
Error to_error(const ProjectPathError& error);

template <class T>
using PathResult = std::expected<T, ProjectPathError>;

enum class FolderEntryKind : std::uint8_t { File = 0, Folder = 1, Link = 2 };

// One entry of a folder listing.
struct FolderEntry {
  std::uint64_t modified_ms = 0;  // last change, ms since 1970-01-01 UTC; 0 when unknown or earlier
  std::string name;               // invalid UTF-8 is replaced by U+FFFD
  std::uint64_t size = 0;         // bytes for a file; 0 for a folder or link
  FolderEntryKind kind = FolderEntryKind::File;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// The components of a relative path (split at "/" and "\"), or the refusal
// text "refused path '<path>': <reason>". A pure text check.
std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view path);

// True when `name` can serve as one plain file name.
bool is_plain_file_name(std::string_view name);

// The root itself as a resolved folder, or Root when it cannot be canonicalised.
PathResult<ResolvedFolder> canonical_project_root(const std::filesystem::path& root);

// Resolves a relative folder text ("docs/assets"; empty for the root) under the root.
PathResult<ResolvedFolder> resolve_in_project(const std::filesystem::path& root,
                                              std::string_view rel);

// The folder's full_path joined with `rel` (a file or folder below it, which
// need not exist). An empty `rel` gives the folder's canonical_target.
PathResult<std::filesystem::path> resolve_child(const ResolvedFolder& folder, std::string_view rel);

// The entries of the folder `rel` below `folder` (empty: the folder itself),
// sorted by name bytes. Links are listed as Link entries, never followed.
PathResult<std::vector<FolderEntry>> read_dir_no_links(const ResolvedFolder& folder,
                                                       std::string_view rel);

}  // namespace qb::project_files
