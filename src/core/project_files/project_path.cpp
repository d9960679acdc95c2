/*
 * Turns relative paths into project folders and children reached without following links, and
 * lists such folders. The text is split and checked before the walk. open_in_project and
 * walk_child then descend from a freshly opened root, compare the real path of the deepest folder
 * with the canonical root, and hand over a descriptor only when the walk got far enough.
 * resolve_in_project, resolve_child and read_dir_no_links build on these two; the ResolvedFolder
 * from the first is what the other two take. Walk failures are ProjectPathError values, which
 * to_error converts.
 */
#include "core/project_files/project_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/project_files/nofollow_walk.h"
#include "core/project_files/project_walk.h"
#include "core/project_files/relative_path.h"
#include "util/text.h"

namespace qb::project_files {

namespace {

using detail::Fd;
using detail::join_components;
using detail::join_rel;

constexpr std::string_view kRootedReason = "absolute, rooted, UNC or device-namespace path";

// Kept in lower case because component_refusal compares a lower-cased name; an entry with a
// capital letter would never match.
constexpr std::array<std::string_view, 24> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "conin$", "conout$", "com1", "com2",
    "com3", "com4", "com5", "com6", "com7",   "com8",    "com9", "lpt1",
    "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",   "lpt7",    "lpt8", "lpt9"};

constexpr std::array<std::string_view, 4> kCredentialFiles = {
    ".credentials.json", "auth.json", "oauth_creds.json", "google_accounts.json"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The reserved and credential names are pure ASCII, and the only non-ASCII
// character whose full lower case is ASCII is the Kelvin sign (to "k"), which
// none of them holds; so ASCII lower-casing decides the same.
bool invalid_windows_char(unsigned char c) {
  // The unsigned type matters: as signed chars the bytes of a non-ASCII letter would be negative,
  // fall below 0x20 and be refused.
  return c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

bool has_short_name_alias(std::string_view component) {
  // Any "~" followed by a digit counts, so "PROGRA~1" is refused and so is "notes~2024", while
  // "a~b" passes. Comparing i + 1 with the size, and not i with size - 1, keeps an empty component
  // from wrapping around.
  for (std::size_t i = 0; i + 1 < component.size(); ++i) {
    if (component[i] == '~' && component[i + 1] >= '0' && component[i + 1] <= '9') return true;
  }
  return false;
}

// The reason a component is refused, or an empty view.
std::string_view component_refusal(std::string_view component, bool first) {
  // The order of the tests matters: back() below needs a component that is not empty, and "." and
  // ".." would otherwise be reported as having a trailing dot.
  if (component.empty()) return "empty component";
  if (component == "." || component == "..") return "relative traversal component";
  if (component.find(':') != std::string_view::npos) {
    return "colon in a component (drive prefix or alternate data stream)";
  }
  if (component.back() == '.' || component.back() == ' ') {
    return "trailing dot or space (Windows strips it, aliasing another name)";
  }
  if (std::any_of(component.begin(), component.end(),
                  [](char c) { return invalid_windows_char(static_cast<unsigned char>(c)); })) {
    return "character not valid in a Windows file name";
  }
  if (has_short_name_alias(component)) return "8.3 short-name alias";
  const std::string lower = ascii_lower(component);
  // Only the part before the first dot is compared: "NUL.txt" is cut to "nul" and refused,
  // "nullable.txt" gives "nullable" and passes. Without a dot the whole name is compared.
  if (contains(kReservedDeviceNames, std::string_view(lower).substr(0, lower.find('.')))) {
    return "reserved device name";
  }
  if (contains(kCredentialFiles, lower)) return "credential file";
  // Only the top level is tested: "sessions/a" is refused here, "a/sessions" is not.
  if (first && (lower == "sessions" || lower == "session-env")) {
    return "credential or session folder";
  }
  return {};
}

// Decodes one UTF-8 sequence at `i`; returns its code point and length, or
// length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs the sequence length, so that overlong forms can be refused
  // below: C0 80 decodes to 0, which is under 0x80.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_utf8(text, i);
    if (length == 0) {
      // One U+FFFD stands for the bad byte and the continuation bytes after it, so E2 82 before a
      // "z" gives one U+FFFD and then "z". Different names on disk can therefore come out alike.
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::uint64_t modified_ms_of(const struct stat& st) {
  // A time before 1970 becomes 0, since the cast below would turn a negative number into a huge
  // one. Otherwise 12 s and 345678901 ns give 12345.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

PathResult<std::vector<std::string>> split_or_invalid(std::string_view rel) {
  auto components = split_relative_path(rel);
  if (!components) return std::unexpected(resolve_refusal_from_path_check(components.error()));
  return std::move(*components);
}

std::filesystem::path join_path(std::filesystem::path base, std::span<const std::string> components,
                                std::size_t count) {
  for (std::size_t i = 0; i < count && i < components.size(); ++i) base /= components[i];
  return base;
}

// Lists an open folder. Entries that vanish or cannot be read are passed over.
PathResult<std::vector<FolderEntry>> list_folder(Fd folder, const std::string& rel) {
  // fdopendir takes the descriptor over only when it succeeds; until then the Fd keeps it, so the
  // error return still closes it.
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return std::unexpected(ProjectPathError::io(rel, errno_text(errno)));
  folder.release();  // the listing owns the descriptor now
  std::vector<FolderEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart. The
    // stat in the last round may have set it, so it is cleared each time.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto st = detail::stat_at(::dirfd(dir), name);
    if (!st) continue;
    FolderEntry out;
    out.name = lossy_utf8(name);
    out.modified_ms = modified_ms_of(*st);
    if (S_ISLNK(st->st_mode)) {
      out.kind = FolderEntryKind::Link;
    } else if (S_ISDIR(st->st_mode)) {
      out.kind = FolderEntryKind::Folder;
    } else {
      out.kind = FolderEntryKind::File;
      out.size = static_cast<std::uint64_t>(st->st_size);
    }
    entries.push_back(std::move(out));
  }
  // Saved before closedir, which may change errno. On an error the entries read so far are
  // discarded, so a partial list is not taken for a whole one.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    return std::unexpected(ProjectPathError::io(rel, errno_text(read_error)));
  }
  // Bytes are compared as unsigned, so non-ASCII names sort after ASCII ones: "é" begins with
  // 0xC3, "z" is 0x7A. Names that lossy_utf8 made equal stay in the order they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  return entries;
}

// Opens `name` in `parent` for listing; a missing folder gives an empty Fd.
PathResult<Fd> open_for_listing(int parent, const std::string& name, const std::string& rel) {
  auto st = detail::stat_at(parent, name);
  if (!st) {
    if (st.error() == ENOENT) return Fd();
    return std::unexpected(ProjectPathError::io(rel, errno_text(st.error())));
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected(ProjectPathError::not_regular(rel));
  // The walks hand out O_PATH descriptors, which cannot be listed, so the folder is opened again
  // for reading. If a link or a file has taken its place since the stat, the open fails with ELOOP
  // or ENOTDIR.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(ProjectPathError::not_regular(rel));
    return std::unexpected(ProjectPathError::io(rel, errno_text(err)));
  }
  return Fd(fd);
}

}  // namespace

Error to_error(const ProjectPathError& error) {
  ErrorKind kind = ErrorKind::InvalidInput;
  switch (error.kind) {
    case ProjectPathErrorKind::Link:
    case ProjectPathErrorKind::Outside:
    case ProjectPathErrorKind::Invalid:
    case ProjectPathErrorKind::TooLarge:
    case ProjectPathErrorKind::NotRegular:
      kind = ErrorKind::InvalidInput;
      break;
    case ProjectPathErrorKind::Root:
    case ProjectPathErrorKind::MissingFolder:
      kind = ErrorKind::NotFound;
      break;
    case ProjectPathErrorKind::Io:
      kind = ErrorKind::Io;
      break;
  }
  return Error(kind, to_string(error), "project path");
}

std::string to_string(const ProjectPathError& error) {
  switch (error.kind) {
    case ProjectPathErrorKind::Link:
      return fmt::format("a link is on the way: {}", error.rel);
    case ProjectPathErrorKind::Outside:
      return fmt::format("the path leaves the project: {}", error.rel);
    case ProjectPathErrorKind::Invalid:
      return fmt::format("invalid relative path: {}", error.rel);
    case ProjectPathErrorKind::Root:
      return fmt::format("the project folder could not be resolved: {}", error.message);
    case ProjectPathErrorKind::MissingFolder:
      return fmt::format("the folder does not exist: {}", error.rel);
    case ProjectPathErrorKind::TooLarge:
      return fmt::format("the file is too large: {}", error.rel);
    case ProjectPathErrorKind::NotRegular:
      return fmt::format("not the expected kind of entry: {}", error.rel);
    case ProjectPathErrorKind::Io:
      return fmt::format("{}: {}", error.rel, error.message);
  }
  return "unknown project path error";
}

std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view path) {
  if (path.empty()) return std::unexpected(refused_path_message(path, "empty path"));
  if (path.front() == '/' || path.front() == '\\') {
    return std::unexpected(refused_path_message(path, kRootedReason));
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = path.find_first_of("/\\", start);
    // Empty parts are kept so that component_refusal sees them: "a//b" gives "a", "" and "b" and
    // is refused, and so is "a/" with its empty last part.
    components.emplace_back(
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string_view reason = component_refusal(components[i], i == 0);
    if (!reason.empty()) return std::unexpected(refused_path_message(path, reason));
  }
  return components;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 128) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, length] = decode_utf8(name, i);
    // A length of 0 would leave i where it is and the loop would not end, so invalid UTF-8 has to
    // return here.
    if (length == 0) return false;
    // The range from 0x7F to 0x9F is why the name is decoded and not tested byte by byte: U+0085
    // is stored as C2 85, and a byte 85 also occurs inside ordinary letters.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == ':' || cp == '\\') {
      return false;
    }
    i += length;
  }
  // With no separator, colon, "." or "..", the name is one ordinary component.
  return true;
}

PathResult<ResolvedFolder> canonical_project_root(const std::filesystem::path& root) {
  if (auto checked = outside_path(root.native()); !checked)
    return std::unexpected(ProjectPathError::root(std::move(checked).error()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec)
    return std::unexpected(
        ProjectPathError::root(fmt::format("{}: {}", root.string(), ec.message())));
  return ResolvedFolder{root, canonical, root, {}, canonical};
}

namespace detail {

// The fd is set only when the whole path was opened. A walk that stops short without meeting a
// link can still succeed, with an empty fd and no canonical_target, which read_dir_no_links turns
// into an empty listing.
PathResult<OpenedFolder> open_in_project(const std::filesystem::path& root, std::string_view rel) {
  auto components = split_or_invalid(rel);
  if (!components) return std::unexpected(std::move(components).error());
  const std::size_t count = components->size();

  auto root_fd = open_root(root);
  if (count == 0) {
    auto folder = canonical_project_root(root);
    if (!folder) return std::unexpected(std::move(folder).error());
    return OpenedFolder{std::move(*folder), root_fd ? std::move(*root_fd) : Fd()};
  }

  // One walk serves both passes: it opens only real folders, so a link is
  // refused where it stands and nothing below it is ever reached.
  Walk walk;
  if (root_fd) {
    walk = walk_folders(std::move(*root_fd), *components);
    if (walk.link) {
      // depth counts the folders opened, so one more component takes in the link itself: for
      // "a/b/c" with a link at "b", depth is 1 and the error names "a/b".
      return std::unexpected(ProjectPathError::link(join_components(*components, walk.depth + 1)));
    }
  }

  auto root_folder = canonical_project_root(root);
  if (!root_folder) return std::unexpected(std::move(root_folder).error());

  OpenedFolder opened{
      ResolvedFolder{root, root_folder->canonical_root, join_path(root, *components, count),
                     std::string(rel), std::nullopt},
      Fd()};
  if (!walk.fd || walk.depth == 0) return opened;

  const std::string reached = join_components(*components, walk.depth);
  auto canonical = canonical_of(walk.fd.get(), join_path(root, *components, walk.depth));
  if (!canonical)
    return std::unexpected(ProjectPathError::io(reached, canonical.error().message()));
  // The root was opened and canonicalised in separate steps, so the path of the opened folder is
  // compared with the canonical root in case the two no longer belong together.
  if (!begins_with(*canonical, opened.folder.canonical_root)) {
    return std::unexpected(ProjectPathError::outside(reached));
  }
  if (walk.depth == count) {
    opened.folder.canonical_target = std::move(*canonical);
    opened.fd = std::move(walk.fd);
  }
  return opened;
}

// Walks in two legs, from the root to the folder and from there to the parent of the last name,
// which is looked at but not opened. With folder "docs" and rel "a/b/c.txt" where "a" exists and
// "b" does not, the second leg ends at depth 1, "docs/a" is checked for containment, and parent
// stays empty because 1 is not 2.
PathResult<ChildWalk> walk_child(const ResolvedFolder& folder, std::string_view rel) {
  const std::string whole = join_rel(folder.rel, rel);
  // Also refuses an empty rel, which back() and size() - 1 below depend on.
  if (!check_relative_path(rel))
    return std::unexpected(ProjectPathError::invalid(std::string(rel)));
  auto components = split_or_invalid(rel);
  if (!components) return std::unexpected(std::move(components).error());
  auto folder_components = split_or_invalid(folder.rel);
  if (!folder_components) return std::unexpected(std::move(folder_components).error());

  ChildWalk child{join_path(folder.full_path, *components, components->size()), Fd(),
                  components->back(), whole};

  auto root_fd = open_root(folder.root);
  if (!root_fd) return std::unexpected(ProjectPathError::io(whole, errno_text(root_fd.error())));

  // Down to the folder itself: it was checked when it was resolved, and is
  // walked again without following anything, in case it changed since.
  Walk walk = walk_folders(std::move(*root_fd), *folder_components);
  if (walk.link) {
    return std::unexpected(
        ProjectPathError::link(join_components(*folder_components, walk.depth + 1)));
  }
  if (walk.error != 0 && !is_missing(walk.error)) {
    return std::unexpected(ProjectPathError::io(join_components(*folder_components, walk.depth + 1),
                                                errno_text(walk.error)));
  }
  const bool folder_reached = walk.depth == folder_components->size();

  std::size_t child_depth = 0;
  if (folder_reached) {
    const std::span<const std::string> parents(components->data(), components->size() - 1);
    // The walk goes on from the folder's descriptor and its depth starts again at 0, so from here
    // on it counts components of rel and no longer those of folder.rel.
    walk = walk_folders(std::move(walk.fd), parents);
    child_depth = walk.depth;
    if (walk.link) {
      return std::unexpected(ProjectPathError::link(
          join_rel(folder.rel, join_components(*components, walk.depth + 1))));
    }
    if (walk.error != 0 && !is_missing(walk.error)) {
      return std::unexpected(
          ProjectPathError::io(join_rel(folder.rel, join_components(*components, walk.depth + 1)),
                               errno_text(walk.error)));
    }
    if (walk.depth == parents.size()) {
      auto st = stat_at(walk.fd.get(), child.last);
      // A last name that is missing is accepted, so the path of a file yet to be created can be
      // resolved.
      if (st && S_ISLNK(st->st_mode)) return std::unexpected(ProjectPathError::link(whole));
      if (!st && !is_missing(st.error())) {
        return std::unexpected(ProjectPathError::io(whole, errno_text(st.error())));
      }
    }
  }

  // Containment of the deepest folder that exists on the way.
  auto canonical = canonical_of(
      walk.fd.get(), folder_reached ? join_path(folder.full_path, *components, child_depth)
                                    : join_path(folder.root, *folder_components, walk.depth));
  if (!canonical) return std::unexpected(ProjectPathError::io(whole, canonical.error().message()));
  // The second test is narrower: the deepest folder must lie under the place recorded when the
  // folder was resolved, not just somewhere in the project. It is left out when the folder was not
  // reached or no place was recorded.
  if (!begins_with(*canonical, folder.canonical_root) ||
      (folder_reached && folder.canonical_target &&
       !begins_with(*canonical, *folder.canonical_target))) {
    return std::unexpected(ProjectPathError::outside(whole));
  }
  if (folder_reached && child_depth == components->size() - 1) child.parent = std::move(walk.fd);
  return child;
}

}  // namespace detail

PathResult<ResolvedFolder> resolve_in_project(const std::filesystem::path& root,
                                              std::string_view rel) {
  auto opened = detail::open_in_project(root, rel);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::move(opened->folder);
}

PathResult<std::filesystem::path> resolve_child(const ResolvedFolder& folder,
                                                std::string_view rel) {
  if (rel.empty()) return resolved_folder_itself(folder);
  auto child = detail::walk_child(folder, rel);
  if (!child) return std::unexpected(std::move(child).error());
  return std::move(child->path);
}

PathResult<std::vector<FolderEntry>> read_dir_no_links(const ResolvedFolder& folder,
                                                       std::string_view rel) {
  Fd listed;
  if (rel.empty()) {
    auto itself = resolved_folder_itself(folder);
    if (!itself) return std::unexpected(std::move(itself).error());
    auto opened = detail::open_in_project(folder.root, folder.rel);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!opened->fd) return std::vector<FolderEntry>{};
    // Opening "." below the held descriptor lists the very folder that was walked to, without
    // going through its path again.
    auto fd = open_for_listing(opened->fd.get(), ".", folder.rel);
    if (!fd) return std::unexpected(std::move(fd).error());
    listed = std::move(*fd);
  } else {
    auto child = detail::walk_child(folder, rel);
    if (!child) return std::unexpected(std::move(child).error());
    // A parent that could not be reached gives an empty listing, just as a missing folder does.
    if (!child->parent) return std::vector<FolderEntry>{};
    auto fd = open_for_listing(child->parent.get(), child->last, child->rel);
    if (!fd) return std::unexpected(std::move(fd).error());
    listed = std::move(*fd);
  }
  if (!listed) return std::vector<FolderEntry>{};
  return list_folder(std::move(listed), rel.empty() ? folder.rel : join_rel(folder.rel, rel));
}

}  // namespace qb::project_files
