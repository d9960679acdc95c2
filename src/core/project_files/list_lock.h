#pragma once
// The lock of one project's art and sound list (docs/assets/assets.json).
// Every studio writer of the list holds it across its whole read, change and
// write; the stamp check of the guarded write catches everyone else.
//
//   auto guard = co_await project_list_lock(project_id)->lock();      // in a task
//   auto guard = project_list_lock(project_id)->lock_blocking();      // on a blocking thread
//   auto guard = project_list_lock(project_id)->try_lock();           // nullopt: busy

#include <memory>
#include <string_view>

#include "util/rt/async_mutex.h"

namespace qb::project_files {

// The shared lock of that project id (compared exactly, no case folding),
// created on first use and kept for the life of the process.
std::shared_ptr<rt::AsyncMutex> project_list_lock(std::string_view project_id);

}  // namespace qb::project_files
