#pragma once
// The permission level a project's agents work under: "careful", "balanced"
// or "autonomous".

#include <memory>
#include <string>

#include "core/managed_state.h"
#include "util/rt/runtime.h"

namespace qb::agents {

inline constexpr std::string_view kDefaultPermissionLevel = "careful";

// The project's project_state.permission_level; "careful" when the project
// has no row or the database cannot be read (the most cautious level is the
// only safe fallback).
rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id);

}  // namespace qb::agents
