/*
 * Decides whether an absolute path falls within a set of glob patterns, and opens files under that
 * decision. A PathScope expands its patterns once, on construction, so later checks only compare
 * text. Pattern and path are cut at slashes and matched component by component. Deny patterns beat
 * allow patterns. The checks on real targets first resolve links and then pass the result to the
 * lexical check.
 */
#include "app/context/path_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/project_files/relative_path.h"
#include "platform/data_dirs.h"
#include "util/text.h"

namespace qb::context {

namespace fs = std::filesystem;

namespace {

// `*` and `?` within one component of `name`.
bool component_match(std::string_view pattern, std::string_view name) noexcept {
  std::size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where to resume. On a later mismatch it
      // takes one more character: `*.pem` against `a.b.pem` first tries the dot after `a`, fails
      // at `b`, and succeeds at the second dot.
      star_p = p++;
      star_n = n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Empty components are dropped, so `/a//b/` gives `a` and `b`. The views point into `path`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool match_parts(std::span<const std::string_view> pat,
                 std::span<const std::string_view> parts) noexcept {
  if (pat.empty()) return parts.empty();
  if (pat.front() == "**") {
    for (std::size_t skip = 0; skip <= parts.size(); ++skip)
      if (match_parts(pat.subspan(1), parts.subspan(skip))) return true;
    return false;
  }
  if (parts.empty()) return false;
  return component_match(pat.front(), parts.front()) &&
         match_parts(pat.subspan(1), parts.subspan(1));
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) noexcept {
  // Splitting loses the leading slash, so absolute and relative are told apart here.
  if (pattern.starts_with('/') != path.starts_with('/')) return false;
  const auto pat = split(pattern);
  const auto parts = split(path);
  return match_parts(pat, parts);
}

PathVariables PathVariables::for_current_user() {
  PathVariables vars;
  if (auto home = platform::resolve_home_dir()) vars.home = *home;
  if (auto app = platform::app_local_data_dir()) {
    vars.app_data = *app;
    // Set from the same folder as `app_data`, so the two are either both resolved or both empty.
    vars.roaming = app->parent_path();
  }
  return vars;
}

std::optional<std::string> expand_path_pattern(std::string_view pattern,
                                               const PathVariables& vars) {
  static constexpr std::array<std::pair<std::string_view, fs::path PathVariables::*>, 3> kVars{{
      {"$HOME", &PathVariables::home},
      {"$ROAMING", &PathVariables::roaming},
      {"$APPDATA", &PathVariables::app_data},
  }};
  if (!pattern.starts_with('$')) return std::string(pattern);
  for (const auto& [name, member] : kVars) {
    if (!pattern.starts_with(name)) continue;
    const auto rest = pattern.substr(name.size());
    // The name must end at a slash or at the end of the pattern: `$HOMEX/a` is not `$HOME`
    // followed by `X/a`.
    if (!rest.empty() && rest.front() != '/') continue;
    const fs::path& base = vars.*member;
    // Without an absolute base the result could match no absolute path, or, with an empty base,
    // would be rooted at `/`.
    if (base.empty() || !base.is_absolute()) return std::nullopt;
    return base.lexically_normal().generic_string() + std::string(rest);
  }
  return std::nullopt;
}

PathScope::PathScope(std::vector<std::string> allow, std::vector<std::string> deny,
                     const PathVariables& vars) {
  for (const auto& pattern : allow)
    if (auto expanded = expand_path_pattern(pattern, vars)) allow_.push_back(std::move(*expanded));
  for (const auto& pattern : deny) {
    // A relative deny pattern ("**/.env*") already matches anywhere.
    if (auto expanded = expand_path_pattern(pattern, vars)) {
      if (expanded->starts_with("**")) expanded->insert(0, "/");
      deny_.push_back(std::move(*expanded));
    }
  }
}

// Deny patterns are joined too, so those of `other` also cut into what this scope already allowed.
void PathScope::merge(const PathScope& other) {
  allow_.insert(allow_.end(), other.allow_.begin(), other.allow_.end());
  deny_.insert(deny_.end(), other.deny_.begin(), other.deny_.end());
}

bool PathScope::matches_deny(std::string_view path) const noexcept {
  for (const auto& pattern : deny_)
    if (glob_match(pattern, path)) return true;
  return false;
}

bool PathScope::allows_lexical(std::string_view absolute_path) const noexcept {
  if (!absolute_path.starts_with('/') || matches_deny(absolute_path)) return false;
  for (const auto& pattern : allow_)
    if (glob_match(pattern, absolute_path)) return true;
  return false;
}

bool PathScope::allows(const fs::path& target) const {
  if (!target.is_absolute()) return false;
  const fs::path lexical = target.lexically_normal();
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(lexical, ec);
  if (ec) return false;
  // The path as written is checked for denial separately, because resolving replaces a link's own
  // name: a link `.env` to `notes.txt` would otherwise pass a `.env*` deny.
  return !matches_deny(lexical.generic_string()) && allows_lexical(resolved.generic_string());
}

std::expected<int, std::string> PathScope::open_allowed(const fs::path& target) const {
  if (auto checked = project_files::outside_path(target.native()); !checked)
    return std::unexpected(std::move(checked).error());
  if (!target.is_absolute()) return std::unexpected("the path is not absolute");
  const fs::path lexical = target.lexically_normal();
  std::error_code ec;
  // Unlike weakly_canonical in allows, this fails when the file does not exist.
  const fs::path resolved = fs::canonical(lexical, ec);
  if (ec) return std::unexpected(ec.message());
  if (matches_deny(lexical.generic_string()) || !allows_lexical(resolved.generic_string()))
    return std::unexpected("the path is outside the scope");

  // The resolved path holds no link: any link met now came after the check.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(errno_text(errno));
  // Resetting `dir` to -1 makes a second call harmless.
  auto close_dir = [&dir] {
    if (dir >= 0) ::close(dir);
    dir = -1;
  };
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) parts.push_back(part.string());
  if (parts.empty()) {
    close_dir();
    return std::unexpected("the path names no file");
  }
  // Walks every component but the last. For `/home/u/notes.txt` it steps through `home` and `u`,
  // holding one directory descriptor at a time.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH with O_NOFOLLOW alone would yield a descriptor for a link itself; O_DIRECTORY turns
    // that into an error.
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close_dir, whose close may overwrite errno.
    const int err = errno;
    close_dir();
    if (next < 0) return std::unexpected(errno_text(err));
    dir = next;
  }
  // Without O_NONBLOCK a named pipe planted in the scope would hold this
  // open, and the window's thread with it, until some writer came along.
  const int file = ::openat(dir, parts.back().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  const int err = errno;
  close_dir();
  if (file < 0) return std::unexpected(errno_text(err));
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file tested is the one returned.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return std::unexpected("the path is not a file");
  }
  // O_NONBLOCK was needed only for the open; the caller gets a descriptor with the flag cleared.
  if (const int flags = ::fcntl(file, F_GETFL); flags >= 0)
    ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace qb::context
