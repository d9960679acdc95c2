#pragma once
// The permission level a project's agents work under: "careful", "balanced"
// or "autonomous".

#include <memory>
#include <string>

#include "core/managed_state.h"
#include "util/rt/runtime.h"

namespace qb::agents {

inline constexpr std::string_view kDefaultPermissionLevel = "careful";

inline constexpr std::string_view kPermissionReadFailedWarning =
    "fetch_permission_level: read failed — defaulting to 'careful' (no loosening)";

// The project's project_state.permission_level, else the stored default
// (tweak "permissionLevelDefault", a JSON string), else "careful". A failed
// read is logged and gives "careful": the most cautious level is the only
// safe fallback.
rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id);

}  // namespace qb::agents
