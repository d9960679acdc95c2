/*
 * Turns a relative name inside a project's design folder into a checked path, then lists, walks or
 * reads what lies there. resolve_design_dir comes first and yields the DesignDir that the other
 * operations take; design_path repeats the link and containment checks on each call, so no result
 * is kept between calls. Listing and reading both go through design_path, and the walk recurses
 * through the listing. Failures travel back as DesignDirError values, which text() turns into
 * messages.
 */
#include "design/design_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/text.h"

namespace qb::design {

namespace {

namespace fs = std::filesystem;

// Counted from the folder where the walk starts, which has depth 0: a folder 32 levels below it is
// still listed, one at level 33 ends the walk with an error.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxEntries = 50000;

DesignDirError failed(std::string message) {
  return {DesignDirError::Kind::Failed, std::move(message)};
}
DesignDirError failed_errno(std::string_view relative, int err) {
  return failed(std::string(relative) + ": " + os_error_text(err));
}
std::string shown(std::string_view relative) {
  return relative.empty() ? std::string(".quillbark/design") : std::string(relative);
}

// Component-wise: "/a/bc" does not start with "/a/b".
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  // The four-iterator mismatch stops at the shorter path, so a path with fewer components than the
  // prefix leaves `end` short of prefix.end() and is rejected. A path equal to the prefix passes.
  auto [end, _] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
  return end == prefix.end();
}

// Segments of a plain relative path; none for a path with an empty segment,
// "." or "..", or a backslash, colon or NUL in a segment.
std::optional<std::vector<std::string>> split_plain(std::string_view relative) {
  std::vector<std::string> segments;
  if (relative.empty()) return segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    // On the last segment `end` is npos, and substr cuts the huge count down to what is left. A
    // leading, doubled or trailing slash gives an empty segment, so "/a", "a//b" and "a/" are
    // refused.
    std::string_view segment = relative.substr(start, end - start);
    // The explicit length 3 keeps the NUL in the search set; without it the set would end at the
    // colon.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return std::nullopt;
    segments.emplace_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// 0 with `st` filled, else the errno of lstat.
int lstat_of(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

DesignResult<void> check_inside(const fs::path& path, const fs::path& canonical_root,
                                std::string_view name, std::optional<fs::path>* canonical_out) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(failed(std::string(name) + ": " + ec.message()));
  if (!starts_with_path(canonical, canonical_root))
    return std::unexpected(DesignDirError{DesignDirError::Kind::Outside, std::string(name)});
  if (canonical_out) *canonical_out = std::move(canonical);
  return {};
}

// Appends to the one `walk` shared by the whole recursion, so the entry bound counts the tree and
// not a single folder. The first error unwinds through each level.
DesignResult<void> walk_into(const DesignDir& dir, const std::string& relative, std::size_t depth,
                             DesignWalk& walk) {
  if (depth > kMaxDepth)
    return std::unexpected(failed("'" + shown(relative) + "' is nested too deeply"));
  auto listing = list_design_folder(dir, relative);
  if (!listing) return std::unexpected(std::move(listing).error());
  for (auto& link : listing->links) walk.links.push_back(std::move(link));
  for (const auto& entry : listing->entries) {
    if (walk.files.size() + walk.folders.size() > kMaxEntries)
      return std::unexpected(failed("'" + shown(relative) + "' holds too many entries"));
    std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (!entry.folder) {
      walk.files.push_back(std::move(child));
      continue;
    }
    walk.folders.push_back(child);
    if (auto inner = walk_into(dir, child, depth + 1, walk); !inner) return inner;
  }
  return {};
}

}  // namespace

std::string DesignDirError::text() const {
  switch (kind) {
    case Kind::Link:
      return "'" + detail + "' is a link or junction, so the design files behind it are not used";
    case Kind::Outside:
      return "'" + detail + "' resolves outside the project, so it is not used";
    case Kind::Unresolved:
      return "the project folder could not be resolved: " + detail;
    case Kind::NotRelative:
      return "'" + detail + "' is not a plain relative path";
    case Kind::Failed:
      return detail;
  }
  return detail;
}

DesignResult<DesignDir> resolve_design_dir(const fs::path& project_root) {
  const fs::path hidden = project_root / ".quillbark";
  DesignDir dir{.path = hidden / "design", .canonical_root = {}, .canonical = std::nullopt};
  struct stat st {};
  const bool hidden_exists = lstat_of(hidden, st) == 0;
  // Tested before anything is canonicalised, since fs::canonical would follow the link and hide it
  // from the check.
  if (hidden_exists && S_ISLNK(st.st_mode))
    return std::unexpected(DesignDirError{DesignDirError::Kind::Link, ".quillbark"});
  const bool design_exists = hidden_exists && lstat_of(dir.path, st) == 0;
  if (design_exists && S_ISLNK(st.st_mode))
    return std::unexpected(DesignDirError{DesignDirError::Kind::Link, ".quillbark/design"});
  std::error_code ec;
  // The project root may itself be reached through a link; its resolved form is the base that the
  // containment checks compare with.
  dir.canonical_root = fs::canonical(project_root, ec);
  if (ec)
    return std::unexpected(DesignDirError{DesignDirError::Kind::Unresolved,
                                          project_root.string() + ": " + ec.message()});
  if (hidden_exists)
    if (auto inside = check_inside(hidden, dir.canonical_root, ".quillbark", nullptr); !inside)
      return std::unexpected(std::move(inside).error());
  // dir.canonical is filled here and stays empty while the design folder is missing, which is not
  // an error.
  if (design_exists)
    if (auto inside =
            check_inside(dir.path, dir.canonical_root, ".quillbark/design", &dir.canonical);
        !inside)
      return std::unexpected(std::move(inside).error());
  return dir;
}

// Accepts a path that does not exist yet, and returns it as joined, not in canonical form.
DesignResult<fs::path> design_path(const DesignDir& dir, std::string_view relative) {
  auto segments = split_plain(relative);
  if (!segments)
    return std::unexpected(DesignDirError{DesignDirError::Kind::NotRelative, std::string(relative)});
  fs::path full = dir.path;
  std::string prefix;
  bool checking = true;
  for (const auto& segment : *segments) {
    full /= segment;
    prefix = prefix.empty() ? segment : prefix + "/" + segment;
    if (!checking) continue;
    struct stat st {};
    const int err = lstat_of(full, st);
    // Below a missing name, or below a file used as a folder, nothing can exist, so the remaining
    // segments are appended without an lstat.
    if (err == ENOENT || err == ENOTDIR) {
      checking = false;
      continue;
    }
    if (err != 0) return std::unexpected(failed_errno(prefix, err));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(DesignDirError{DesignDirError::Kind::Link, prefix});
  }
  // The deepest ancestor that exists must lie inside the project, and inside
  // the design folder once it is within its path.
  fs::path existing = full;
  struct stat st {};
  // Climbs to something fs::canonical can resolve: for "screens/new/a.html" with just screens
  // present, it stops at screens. The root test ends the climb at the top.
  while (lstat_of(existing, st) != 0 && existing.has_relative_path() &&
         existing != existing.root_path())
    existing = existing.parent_path();
  std::error_code ec;
  const fs::path canonical = fs::canonical(existing, ec);
  if (ec) return std::unexpected(failed(shown(relative) + ": " + ec.message()));
  bool inside = starts_with_path(canonical, dir.canonical_root);
  // When the design folder is missing, the climb ends above dir.path and the project root is the
  // sole bound.
  if (inside && dir.canonical && starts_with_path(existing, dir.path))
    inside = starts_with_path(canonical, *dir.canonical);
  if (!inside)
    return std::unexpected(DesignDirError{DesignDirError::Kind::Outside, shown(relative)});
  return full;
}

DesignResult<DesignListing> list_design_folder(const DesignDir& dir, std::string_view relative) {
  auto path = design_path(dir, relative);
  if (!path) return std::unexpected(std::move(path).error());
  DesignListing listing;
  struct stat st {};
  if (const int err = lstat_of(*path, st); err == ENOENT || err == ENOTDIR)
    return listing;
  else if (err != 0)
    return std::unexpected(failed_errno(shown(relative), err));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(failed("'" + shown(relative) + "' is not a directory"));
  std::error_code ec;
  fs::directory_iterator it(*path, ec);
  if (ec) return std::unexpected(failed(shown(relative) + ": " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(failed(shown(relative) + ": " + ec.message()));
    const std::string name = it->path().filename().string();
    struct stat entry {};
    // An entry that vanished between the iteration and this lstat is left out instead of failing
    // the whole listing.
    if (lstat_of(it->path(), entry) != 0) continue;
    // lstat describes the link and not its target, so a link to a directory lands in links and the
    // walk does not enter it.
    if (S_ISLNK(entry.st_mode))
      listing.links.push_back(relative.empty() ? name : std::string(relative) + "/" + name);
    else
      listing.entries.push_back({name, S_ISDIR(entry.st_mode)});
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DesignEntry& a, const DesignEntry& b) { return a.name < b.name; });
  std::sort(listing.links.begin(), listing.links.end());
  return listing;
}

DesignResult<DesignWalk> walk_design_tree(const DesignDir& dir, std::string_view relative) {
  DesignWalk walk;
  if (auto done = walk_into(dir, std::string(relative), 0, walk); !done)
    return std::unexpected(std::move(done).error());
  return walk;
}

DesignResult<std::string> read_design_file(const DesignDir& dir, std::string_view relative) {
  auto path = design_path(dir, relative);
  if (!path) return std::unexpected(std::move(path).error());
  struct stat st {};
  if (const int err = lstat_of(*path, st); err != 0)
    return std::unexpected(failed_errno(shown(relative), err));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(failed("'" + shown(relative) + "' is not a regular file"));
  // Turns a large file away before a byte is read; a file of exactly the cap passes.
  if (static_cast<std::uintmax_t>(st.st_size) > kDesignReadCap)
    return std::unexpected(failed("'" + shown(relative) + "' is larger than the read cap"));
  // No link at the end, and no wait on a FIFO swapped in after the check.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed_errno(shown(relative), errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(failed_errno(shown(relative), err));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // The file can grow after the lstat, so the cap is tested again on the bytes really read; the
    // string exceeds it by at most one 64 KiB chunk.
    if (bytes.size() > kDesignReadCap) {
      ::close(fd);
      return std::unexpected(failed("'" + shown(relative) + "' is larger than the read cap"));
    }
  }
  ::close(fd);
  return bytes;
}

// Files and folders count alike as handoffs, while links are dropped. The order is that of the
// listing.
DesignResult<std::vector<std::string>> list_imported_handoffs(const DesignDir& dir) {
  auto listing = list_design_folder(dir, "imported");
  if (!listing) return std::unexpected(std::move(listing).error());
  std::vector<std::string> names;
  for (auto& entry : listing->entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace qb::design
