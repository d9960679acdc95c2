#pragma once
// A project's permission level and its hidden state folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qb::agents {

enum class PermissionLevel { Careful, Balanced, Autonomous };

// Exact bytes: "careful", "balanced", "autonomous"; anything else is none.
std::optional<PermissionLevel> permission_level_from_text(std::string_view text);

// `.quillbark` under the root; the file system is not touched.
std::filesystem::path project_state_dir(const std::filesystem::path& root);

}  // namespace qb::agents
