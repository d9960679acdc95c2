#pragma once
// Files the studio keeps in a project's `.quillbark` folder (the plan mirror,
// the state digest mirror). The folder is created when missing; the file is
// replaced whole through the guarded write, so a link or a folder that leads
// out of the project is never followed. Failures are logged as non-fatal.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qb::projects {

inline constexpr std::string_view kStateDirName = ".quillbark";
// The largest artifact written (and the largest present file read to replace it).
inline constexpr std::uint64_t kArtifactCap = 16ull << 20;

// True when the file was written.
bool write_planning_artifact(const std::filesystem::path& root, std::string_view file_name,
                             std::string_view text);

}  // namespace qb::projects
