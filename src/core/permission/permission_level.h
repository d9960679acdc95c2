#pragma once
// A project's permission level ("careful", "balanced" or "autonomous") and its
// two readers: the board's blocking read of the project's own level, and the
// sessions' read that falls back to the stored default. Every doubt reads as
// careful, so a failed read can make work stricter, never looser.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "db/pool.h"
#include "util/rt/runtime.h"

namespace qb::agents {

enum class PermissionLevel { Careful, Balanced, Autonomous };

inline constexpr std::string_view kDefaultPermissionLevel = "careful";

inline constexpr std::string_view kPermissionReadFailedWarning =
    "fetch_permission_level: read failed — defaulting to 'careful' (no loosening)";

// Exact bytes: "careful", "balanced", "autonomous"; anything else is none.
std::optional<PermissionLevel> permission_level_from_text(std::string_view text);

// The project's project_state.permission_level alone; careful for a failed
// read, a missing row or an unknown value (the two failures logged). Blocking
// threads only.
PermissionLevel read_permission_level(const db::PoolHandle& pool, std::string_view project_id);

// The project's project_state.permission_level, else the stored default
// (tweak "permissionLevelDefault", a JSON string), else "careful". A failed
// read is logged and gives "careful".
rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id);

}  // namespace qb::agents
