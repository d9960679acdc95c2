#pragma once
// The fence around a project's ".planning" folder, which belongs to the
// planning workflow: no write of the studio may land in it, whatever path,
// letter case, trailing dots or links lead there.
//
//   if (auto refusal = resolve_in_project_root(root, "docs/a.png")) refuse(*refusal);
//
// Blocks on the file system; reads only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::project_files {

inline constexpr std::string_view kPlanningFenceText =
    "Quillbark does not change files in the .planning folder. The planning workflow owns them.";
inline constexpr std::string_view kCouldNotCheckText =
    "Quillbark could not check where that path leads, so it will not change it.";

// The path's comparison form: split on "/" and "\", "." and empty parts
// dropped, ".." applied, every other part in full Unicode lower case.
std::vector<std::string> path_key(std::string_view path);
// The part before any ":", without trailing dots and spaces, is ".planning"
// in any letter case.
bool is_planning_segment(std::string_view segment);
// Unicode full lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// The canonical form of the deepest existing ancestor with the missing names
// appended; nullopt when no ancestor can be canonicalised.
std::optional<std::filesystem::path> canonicalize_existing_prefix(
    const std::filesystem::path& path);

// Nothing when `target` (relative to the root, or absolute) may be written as
// far as the planning fence goes; else the refusal text. The target need not
// lie inside the project.
std::optional<std::string> resolve_in_project_root(const std::filesystem::path& root,
                                                   std::string_view target);

}  // namespace qb::project_files
