/*
 * Splits project-relative texts into components, refusing the whole text at the first bad one, and
 * turns that refusal into a ProjectPathError and from there into an Error. The remaining functions
 * build refusal texts, screen outside paths for NUL and hand out a folder's canonical path. None
 * of them touches the file system.
 */
#include "core/project_files/relative_path.h"

#include <fmt/format.h>

namespace qb::project_files {

std::expected<std::vector<std::string>, SplitRefusal> split_relative_path(std::string_view path) {
  std::vector<std::string> components;
  if (path.empty()) return components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The explicit length 3 keeps the NUL in the searched set; without it the view would end
    // before the NUL. A trailing slash is refused too: "docs/" moves start to 5, the end of the
    // text, so the next part is empty.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return std::unexpected(SplitRefusal{std::string(path)});
    }
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

Error to_error(const SplitRefusal& refusal) {
  return to_error(resolve_refusal_from_path_check(refusal));
}

ProjectPathError resolve_refusal_from_path_check(SplitRefusal refusal) {
  return ProjectPathError::invalid(std::move(refusal.path));
}

std::string refused_path_message(std::string_view path, std::string_view reason) {
  return fmt::format("refused path '{}': {}", path, reason);
}

std::expected<std::filesystem::path, std::string> outside_path(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::filesystem::path(text);
  // Only this copy for the message is escaped; the path is refused, not repaired.
  std::string shown;
  for (char ch : text) {
    if (ch == '\0')
      shown += "\\0";
    else
      shown += ch;
  }
  return std::unexpected(refused_path_message(shown, "a path cannot hold a NUL character"));
}

PathResult<std::filesystem::path> resolved_folder_itself(const ResolvedFolder& folder) {
  if (!folder.canonical_target)
    return std::unexpected(ProjectPathError::missing_folder(folder.rel));
  return *folder.canonical_target;
}

}  // namespace qb::project_files
