#pragma once
// One lock per project over every change to its workspace state (review
// files, notes, decisions, effects, the rules file, steering acts). The lock is
// asynchronous and FIFO; its guard owns a reference to the lock, so it may be
// moved into a blocking job and released there. Never held together with the
// project's asset-list lock.
//
//   auto guard = co_await workspace_project_lock(project_id)->lock();
//   auto [id, guard] = co_await lock_workspace_project(project_id);      // travels with the work
//   if (auto held = try_lock_workspace_project(project_id)) { ... } else { busy }

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/rt/async_mutex.h"

namespace qb::workspace {

// The project's lock, created unlocked on first use and kept for the life of
// the process. Ids are compared byte for byte.
std::shared_ptr<rt::AsyncMutex> workspace_project_lock(std::string_view project_id);

using ProjectHold = std::pair<std::string, rt::AsyncMutex::Guard>;

boost::asio::awaitable<ProjectHold> lock_workspace_project(std::string project_id);
// Blocking threads only.
ProjectHold lock_workspace_project_blocking(std::string_view project_id);
std::optional<ProjectHold> try_lock_workspace_project(std::string_view project_id);

}  // namespace qb::workspace
