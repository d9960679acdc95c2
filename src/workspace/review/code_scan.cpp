/*
 * Walks a game project's folders and keeps the source texts that the reference tests search,
 * together with their lowered copies and backtick path templates. scan_game_code takes folders
 * from a stack, opens each one again from the root and passes its files through name, size and
 * total limits before reading them. Entries that cannot be opened or read are skipped, while
 * reaching a total limit ends the walk and sets truncated. Paths and template prefixes go through
 * the same normalization, so they can be compared byte by byte.
 */
#include "workspace/review/code_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <re2/re2.h>

#include "util/text.h"
#include "util/unique_fd.h"

namespace qb::workspace {

namespace {

// Compared with the lowered folder name, so entries must be in lower case. Folders starting with a
// dot are skipped by a separate test.
constexpr std::array<std::string_view, 11> kSkippedFolders = {
    "node_modules", "docs", "dist",   "build",   "target", "out",
    "coverage",     "vendor", "library", "temp", "obj"};
constexpr std::array<std::string_view, 3> kLockFiles = {"package-lock.json", "pnpm-lock.json",
                                                        "composer.lock"};
constexpr std::array<std::string_view, 28> kCodeExtensions = {
    "js",  "mjs", "cjs",  "jsx",    "ts",  "tsx",  "json", "html", "htm",   "css",
    "scss", "vue", "svelte", "gd",  "tscn", "tres", "cs",   "lua",  "py",    "rb",
    "java", "kt",  "swift", "c",    "h",   "cpp",  "hpp",  "rs"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The last dot decides, so "app.config.js" is code. A name whose only dot comes first, such as
// ".json", has no extension here.
bool is_code_name(std::string_view name) {
  if (one_of(kLockFiles, name)) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return one_of(kCodeExtensions, ascii_lower(name.substr(dot + 1)));
}

// Compares case exactly, so the caller must lower the text first.
bool has_image_suffix(std::string_view s) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (s.ends_with(ext)) return true;
  }
  return false;
}

// A folder still to be listed. Only its names are kept, not a descriptor, so
// a wide tree cannot run the process out of descriptors; it is opened again
// from the root, one name at a time, never through a link.
struct Pending {
  // For display and results; it went through UTF-8 repair and may differ from the name on disk, so
  // folders are opened by `names`.
  std::string rel;
  int depth = 0;
  std::vector<std::string> names;  // as on disk
};

// The root itself may be a link, but the names below it may not. A step that fails ends the loop
// and returns an empty descriptor.
UniqueFd open_pending(const std::filesystem::path& root, const Pending& folder) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : folder.names) {
    if (!fd) break;
    fd = UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

std::vector<std::string> sorted_names(int dirfd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so the listing gets its own and the
  // caller's stays open for reading the files.
  const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the walk, and the point where a limit cuts it off,
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The whole regular file, or nothing; a FIFO or device is never opened for reading.
std::optional<std::string> read_regular(int dirfd, const std::string& name, std::uint64_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the open
  // descriptor, so a file swapped after the caller's check is still caught.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, cap)), '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file became shorter after its size was taken; the buffer is cut to what was read.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

const re2::RE2& path_template_pattern() {
  // Matches a backtick string on one line with exactly one ${...}: `art/${name}.png` gives "art/"
  // and ".png". A string with two such holes does not match.
  static const re2::RE2 pattern(R"(`([^`$\r\n]*)\$\{[^{}`\r\n]*\}([^`$\r\n]*)`)");
  return pattern;
}

std::string normalize_art_path(std::string_view path) {
  std::string s(path);
  // Must come first, so that ".\Art\Hero.PNG" becomes "./Art/Hero.PNG", loses its "./" and ends as
  // "art/hero.png".
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = s;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with('/')) v.remove_prefix(1);
  return ascii_lower(v);
}

std::vector<PathTemplate> path_templates(std::string_view text) {
  std::vector<PathTemplate> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece prefix;
  re2::StringPiece suffix;
  while (re2::RE2::FindAndConsume(&input, path_template_pattern(), &prefix, &suffix)) {
    PathTemplate t{normalize_art_path(std::string_view(prefix.data(), prefix.size())),
                   std::string(suffix.data(), suffix.size())};
    // The suffix does not go through normalize_art_path, which would strip the leading "/" that
    // `art/${name}/idle.png` needs in "/idle.png".
    std::replace(t.suffix.begin(), t.suffix.end(), '\\', '/');
    t.suffix = ascii_lower(t.suffix);
    // The prefix is tested after normalization, so `/${name}.png` is dropped as well.
    if (t.prefix.empty() || !has_image_suffix(t.suffix)) continue;
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(std::move(t));
  }
  return found;
}

GameCodeScan scan_game_code(const std::filesystem::path& root) {
  GameCodeScan scan;
  std::vector<Pending> stack;
  stack.push_back({"", 0, {}});
  std::uint64_t kept_bytes = 0;
  while (!stack.empty()) {
    // The last folder pushed is taken first, so a folder's own files come before those of its
    // subfolders, and the subfolders follow in reverse name order.
    Pending folder = std::move(stack.back());
    stack.pop_back();
    const UniqueFd dir = open_pending(root, folder);
    if (!dir) continue;
    for (const std::string& raw : sorted_names(dir.get())) {
      struct stat st {};
      if (::fstatat(dir.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      const std::string name = valid_utf8(raw);
      const std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        // The root has depth 0, so folders at depth 8 are read and those at depth 9 are not.
        if (name.starts_with('.') || one_of(kSkippedFolders, ascii_lower(name)) ||
            folder.depth + 1 > kCodeScanDepth) {
          continue;
        }
        std::vector<std::string> names = folder.names;
        names.push_back(raw);
        stack.push_back({rel, folder.depth + 1, std::move(names)});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // A file above the size cap is left out without setting truncated.
      if (size > kCodeFileCap || !is_code_name(raw)) continue;
      // Tested just for files that would be kept: exactly 4000 code files leave truncated false,
      // and one more sets it. Smaller files further on are not tried.
      if (scan.files.size() >= kCodeFilesKept || kept_bytes + size > kCodeBytesKept) {
        scan.truncated = true;
        return scan;
      }
      auto bytes = read_regular(dir.get(), raw, kCodeFileCap);
      if (!bytes) continue;
      CodeFile file{rel, valid_utf8(*bytes), {}, {}};
      file.lower = ascii_lower(file.text);
      file.templates = path_templates(file.text);
      // Counts the repaired text, whose length can differ from the size on disk.
      kept_bytes += file.text.size();
      scan.files.push_back(std::move(file));
    }
  }
  return scan;
}

}  // namespace qb::workspace
