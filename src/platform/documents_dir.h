#pragma once
// The user's Documents folder: where the studio puts folders the user is to
// find again by hand.

#include <filesystem>

namespace qb::platform {

// The XDG documents folder, else "Documents" in the user's home, else the
// system's temporary folder. Neither created nor checked.
std::filesystem::path documents_dir();

}  // namespace qb::platform
