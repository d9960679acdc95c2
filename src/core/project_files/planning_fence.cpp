/*
 * Decides whether a write target lands in the root's ".planning" folder, first by spelling and
 * then by real location. resolve_in_project_root compares the target's lower-cased key with the
 * root both as written and as canonicalised. It then resolves the existing part of the target and
 * hands the result to check_fence_for_one_root, which also compares it with the place ".planning"
 * itself leads to. A nullopt means no objection, a string is the refusal. Nothing is kept between
 * calls.
 */
#include "core/project_files/planning_fence.h"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qb::project_files {

namespace {

using Key = std::vector<std::string>;

bool starts_with_key(const Key& a, const Key& b) {
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// realpath(3) of an existing path.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::filesystem::path(buffer);
}

// Applies ".." by text alone, without asking the file system. The count of names keeps ".." from
// climbing above the start: "/a/../../b" gives "/b".
std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  std::filesystem::path out = path.root_path();
  std::size_t names = 0;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (names > 0) {
        out = out.parent_path();
        --names;
      }
      continue;
    }
    out /= part;
    ++names;
  }
  return out;
}

enum class PlanningDir { None, Found, Unchecked };

// The real location of the root's ".planning" entry.
PlanningDir canonical_planning_dir(const std::filesystem::path& root,
                                   std::filesystem::path& found) {
  const std::filesystem::path entry = root / ".planning";
  struct stat st {};
  // lstat also sees a ".planning" link whose target is gone. Such an entry ends as Unchecked
  // below, because where it leads cannot be told.
  if (::lstat(entry.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? PlanningDir::None : PlanningDir::Unchecked;
  }
  if (auto real = real_path(entry)) {
    found = *real;
    return PlanningDir::Found;
  }
  return S_ISLNK(st.st_mode) ? PlanningDir::Unchecked : PlanningDir::None;
}

std::optional<std::string> check_fence_for_one_root(const std::filesystem::path& root,
                                                    const std::filesystem::path& target) {
  const Key root_key = path_key(root.string());
  const Key target_key = path_key(target.string());
  // The size test makes sure there is a part after the root to look at: with root {"p"} and target
  // {"p", ".planning", "x"} it is index 1. The root itself does not match.
  if (target_key.size() > root_key.size() && starts_with_key(target_key, root_key) &&
      is_planning_segment(target_key[root_key.size()])) {
    return std::string(kPlanningFenceText);
  }
  std::filesystem::path planning;
  switch (canonical_planning_dir(root, planning)) {
    case PlanningDir::Unchecked:
      return std::string(kCouldNotCheckText);
    case PlanningDir::None:
      return std::nullopt;
    case PlanningDir::Found:
      break;
  }
  // Catches a ".planning" that is a link: if it leads to "/data/plans", a target below that folder
  // is refused although its own path does not contain ".planning".
  if (starts_with_key(target_key, path_key(planning.string()))) {
    return std::string(kPlanningFenceText);
  }
  return std::nullopt;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<std::string> path_key(std::string_view path) {
  Key key;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Backslash separates on every platform, so "/P/.\Docs/../.Planning" becomes {"p",
    // ".planning"}. A ".." with nothing before it is dropped.
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!key.empty()) key.pop_back();
      continue;
    }
    key.push_back(unicode_lower(part));
  }
  return key;
}

bool is_planning_segment(std::string_view segment) {
  // ".Planning. :x" is cut to ".Planning. ", then to ".Planning", and matches; ".planning2" does
  // not.
  std::string_view s = segment.substr(0, segment.find(':'));
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return unicode_lower(s) == ".planning";
}

std::optional<std::filesystem::path> canonicalize_existing_prefix(
    const std::filesystem::path& path) {
  std::filesystem::path current = path;
  std::vector<std::filesystem::path> missing;
  while (true) {
    if (auto real = real_path(current)) {
      // The missing names were collected from the last one upwards, so they are appended in
      // reverse: for "/p/new/a.md" with only "/p" present, the list holds "a.md", then "new".
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *real /= *it;
      return real;
    }
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) {
      return std::nullopt;
    }
    missing.push_back(current.filename());
    current = current.parent_path();
  }
}

std::optional<std::string> resolve_in_project_root(const std::filesystem::path& root,
                                                   std::string_view target) {
  auto canonical_root = real_path(root);
  if (!canonical_root) return std::string("project root does not exist");
  struct stat st {};
  if (::stat(canonical_root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::string("project root is not a directory");
  }
  const std::filesystem::path given(target);
  const std::filesystem::path joined =
      normalize_lexically(given.is_absolute() ? given : *canonical_root / given);
  const Key target_key = path_key(joined.string());

  // The root is compared in two spellings, because an absolute target may use the path as the
  // caller wrote it, for instance through a link, and not the canonical one.
  std::vector<Key> forms{path_key(canonical_root->string())};
  if (!root.empty()) {
    Key written = path_key(root.string());
    if (written != forms.front()) forms.push_back(std::move(written));
  }
  for (const auto& form : forms) {
    if (target_key.size() > form.size() && starts_with_key(target_key, form) &&
        is_planning_segment(target_key[form.size()])) {
      return std::string(kPlanningFenceText);
    }
  }
  auto canonical_target = canonicalize_existing_prefix(joined);
  if (!canonical_target) return std::string(kCouldNotCheckText);
  return check_fence_for_one_root(*canonical_root, *canonical_target);
}

}  // namespace qb::project_files
