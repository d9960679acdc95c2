#pragma once
// Opening one file of a project for reading without following a link on the
// way or at the file itself, so that a caller can stream it (hash it, read it
// in blocks) from exactly the file that was checked:
//
//   auto opened = open_project_file_no_follow(*root_folder, "assets/hero.png");
//   if (opened && *opened) stream_from((*opened)->fd.get());
//
// Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/project_files/project_path.h"
#include "util/unique_fd.h"

namespace qb::project_files {

struct OpenedProjectFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // from the open descriptor
};

// nullopt when nothing is at `rel` (or a file stands where a folder of the way
// was). A link on the way or at the file is Link; a folder, FIFO or device at
// the file is NotRegular and is never opened for reading.
PathResult<std::optional<OpenedProjectFile>> open_project_file_no_follow(
    const ResolvedFolder& folder, std::string_view rel);

// The folder `rel` below `root` (empty: the root), opened as O_PATH by a walk
// that follows no link, so that a caller's *at calls act inside exactly that
// folder whatever is later put at its path. A link on the way is Link, a
// folder that does not exist is MissingFolder.
PathResult<UniqueFd> open_project_folder_no_follow(const std::filesystem::path& root,
                                                   std::string_view rel);

}  // namespace qb::project_files
