#pragma once
// A project's permission level; its hidden state folder comes with it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/project_files/project_state_dir.h"

namespace qb::agents {

enum class PermissionLevel { Careful, Balanced, Autonomous };

// Exact bytes: "careful", "balanced", "autonomous"; anything else is none.
std::optional<PermissionLevel> permission_level_from_text(std::string_view text);

}  // namespace qb::agents
