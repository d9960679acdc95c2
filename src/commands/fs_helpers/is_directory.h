#pragma once

#include <string>

#include "util/error.h"

namespace qb::fs_helpers {

// Whether `path` names a folder, links followed. A path that does not exist is
// a failure ("stat failed for <path>: <error>"), not false; so is a path
// holding a NUL. Blocking.
Result<bool> is_directory(const std::string& path);

}  // namespace qb::fs_helpers
