#pragma once

#include <string>

#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::project_files {

// Whether `path` names a folder, links followed. A path that does not exist is
// a failure ("stat failed for <path>: <error>"), not false; so is a path
// holding a NUL. Blocking.
Result<bool> is_directory(const std::string& path);

// The command: is_directory on a blocking thread.
rt::Task<Result<bool>> is_directory_command(std::string path);

}  // namespace qb::project_files
