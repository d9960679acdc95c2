#pragma once
// Private folders: everything the program keeps for one user is created 0700.

#include "util/error.h"

#include <filesystem>

namespace qb {

// Creates the folder and its missing parents; every folder created here gets
// mode 0700, folders that already exist keep theirs. Returns the system's
// error text on failure.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace qb
