#pragma once
// The web starter: a small single-page application (bundler configuration,
// HTML entry, root component, a utility-class stylesheet carrying the neutral
// design floor, a component-library configuration) that a new web project
// starts from.
//
// The stylesheet carries the design floor marker, which tells the seeded
// neutral theme from one an agent or the user authored; everything else in
// the files is free to change.

#include <filesystem>
#include <span>
#include <string_view>

namespace qb::projects {

// The line in src/index.css that marks the seeded floor.
inline constexpr std::string_view kDesignFloorMarker = "--quillbark-design-floor: seeded;";

struct StarterFile {
  std::string_view relative_path;
  std::string_view content;
};

// The eight files, in the order they are written.
std::span<const StarterFile> web_starter_files();

// Writes each starter file that is not in the folder yet, making the folders
// on the way (and the project folder itself) as needed. A file, folder or link
// already at a path is never replaced or followed; a failure is logged and
// only skips that file. True when this call created at least one file.
// Blocks; run it on a blocking thread.
bool seed_web_starter(const std::filesystem::path& project_folder);

}  // namespace qb::projects
