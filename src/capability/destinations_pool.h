#pragma once
// How the publishing tools reach the database and find the project a call is
// about.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::publish {

inline constexpr std::string_view kDbNotReady = "db not ready";
inline constexpr std::string_view kPoolUnavailable = "quillbark.db pool unavailable";

// The application's pool: "db not ready" while the pool registry is not
// registered, "quillbark.db pool unavailable" while it holds no pool.
Result<db::PoolHandle> destinations_db_pool(const ManagedState* app);

// With a folder, the project registered at exactly that path ("no project
// found for path: <folder>" otherwise); without one, the most recently opened
// project ("no project context for deploy" when there is none).
rt::Task<Result<std::string>> resolve_project_for_path(std::shared_ptr<const ManagedState> app,
                                                       std::optional<std::string> folder);

}  // namespace qb::publish
