#pragma once
// The text of a project file before an agent's edit, for the change view:
// read only once the file is proven to lie inside the project's root, links
// followed, so that a path named in an edit never reads a file elsewhere.

#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// The file the path names once resolved, or "path escapes project root",
// "project root does not exist", "project root is not a directory", "could
// not resolve target path", "target has no parent directory", "target has no
// file name", "target parent directory does not exist".
Result<std::filesystem::path> resolve_pre_image_target(const std::string& path,
                                                       const std::string& project_root);

// The command: the file's whole content as UTF-8 text.
rt::Task<Result<std::string>> agent_read_file_pre_image(std::string path, std::string project_root);

}  // namespace qb::agents
