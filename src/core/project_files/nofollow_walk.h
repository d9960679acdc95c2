#pragma once
// Descriptor walks below a project root that never follow a link. Internal to
// the project-file code.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "util/text.h"
#include "util/unique_fd.h"

namespace qb::project_files::detail {

using Fd = UniqueFd;

std::error_code errno_code(int err) noexcept;

// Opens the project root as a folder. The root may itself be reached through a
// link: it is the caller's choice, and is canonicalised as a whole.
std::expected<Fd, int> open_root(const std::filesystem::path& root);

// Reads the metadata of `name` in `dirfd` without following a link.
std::expected<struct stat, int> stat_at(int dirfd, const std::string& name);

// A metadata read that failed because nothing is there (or a file stands where
// a folder was expected on the way).
inline bool is_missing(int err) noexcept {
  return err == ENOENT || err == ENOTDIR;
}

// The result of walking folder components down from a start folder.
struct Walk {
  Fd fd;                  // the deepest folder reached (O_PATH); the start when depth is 0
  std::size_t depth = 0;  // number of components opened
  bool link = false;      // the component at `depth` is a link
  int error = 0;          // errno of the read that stopped the walk early; 0 when a non-folder did
};

// Opens `components` one by one below `start`, each without following a link.
// Stops at the first component that is missing, not a folder, a link, or
// cannot be read.
Walk walk_folders(Fd start, std::span<const std::string> components);

// The canonical path of an open folder (as the kernel reports it), or `fallback`
// canonicalised when the descriptor's path cannot be read.
std::expected<std::filesystem::path, std::error_code> canonical_of(
    int fd, const std::filesystem::path& fallback);

// True when `path` begins, component by component, with `prefix`.
bool begins_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// True when both descriptors name the same file.
bool same_file(int a, int b) noexcept;

// Joins relative texts with "/", skipping empty ones.
std::string join_rel(std::string_view a, std::string_view b);
std::string join_components(std::span<const std::string> components, std::size_t count);

}  // namespace qb::project_files::detail
