#pragma once
// Where a project keeps the studio's own notes: the hidden folder
// ".quillbark" at its root. A plain path join; nothing is created or checked.

#include <filesystem>
#include <string_view>

namespace qb::agents {

inline constexpr std::string_view kProjectStateDirName = ".quillbark";

inline std::filesystem::path project_state_dir(const std::filesystem::path& project_root) {
  return project_root / kProjectStateDirName;
}

}  // namespace qb::agents
