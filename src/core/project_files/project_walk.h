#pragma once
// Resolution steps that keep the descriptors they opened, so that the caller
// acts on exactly the folder that was checked. Internal to the project-file code.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/project_files/guarded_write.h"
#include "core/project_files/nofollow_walk.h"
#include "core/project_files/project_path.h"

namespace qb::project_files::detail {

struct OpenedFolder {
  ResolvedFolder folder;
  Fd fd;  // the folder (O_PATH), set when canonical_target is and the folder could be opened
};

// resolve_in_project, keeping the folder's descriptor.
PathResult<OpenedFolder> open_in_project(const std::filesystem::path& root, std::string_view rel);

struct ChildWalk {
  std::filesystem::path path;  // the folder's full_path joined with the components
  Fd parent;                   // the target's parent folder (O_PATH); empty when it does not exist
  std::string last;            // the target's last component
  std::string rel;             // the folder's rel joined with the relative text
};

// resolve_child for a non-empty relative text, keeping the parent's descriptor.
PathResult<ChildWalk> walk_child(const ResolvedFolder& folder, std::string_view rel);

// Reads the regular file `name` in `dirfd`, refusing links, folders and files
// over `cap`. `rel` names the file in refusals.
PathResult<std::string> read_capped_at(int dirfd, const std::string& name, std::uint64_t cap,
                                       const std::string& rel);

// Creates `name` in `dirfd` (failing when anything is there, a link
// included), writes `bytes` and flushes them. A failure after the creation
// removes the file again.
std::expected<void, std::error_code> write_temp_file_at(int dirfd, const char* name,
                                                        std::string_view bytes);

// Syncs the folder so that a rename in it survives a crash. Failures are
// ignored: the rename itself has happened.
void sync_folder(int dirfd);

// ensure_real_folder for the entry `name` of an open folder.
FolderOutcome ensure_real_folder_at(int dirfd, const char* name);

}  // namespace qb::project_files::detail
