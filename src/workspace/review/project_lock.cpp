/*
 * Hands out one asynchronous mutex per project id from a process-wide map, whose own mutex covers
 * just the lookup or creation, so waiting for a busy project never holds up a caller that wants
 * another project's lock.
 */
#include "workspace/review/project_lock.h"

#include <mutex>
#include <unordered_map>

namespace qb::workspace {

namespace {

struct LockMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> locks;
};

LockMap& lock_map() {
  static LockMap map;
  return map;
}

}  // namespace

std::shared_ptr<rt::AsyncMutex> workspace_project_lock(std::string_view project_id) {
  auto& map = lock_map();
  std::lock_guard hold(map.mutex);
  // try_emplace puts in a null pointer for a new id. It is filled while the map mutex is still
  // held, so no other caller can be handed the empty entry.
  auto [it, inserted] = map.locks.try_emplace(std::string(project_id));
  if (inserted) it->second = std::make_shared<rt::AsyncMutex>();
  return it->second;
}

boost::asio::awaitable<ProjectHold> lock_workspace_project(std::string project_id) {
  auto lock = workspace_project_lock(project_id);
  auto guard = co_await lock->lock();
  co_return ProjectHold{std::move(project_id), std::move(guard)};
}

ProjectHold lock_workspace_project_blocking(std::string_view project_id) {
  auto lock = workspace_project_lock(project_id);
  return {std::string(project_id), lock->lock_blocking()};
}

std::optional<ProjectHold> try_lock_workspace_project(std::string_view project_id) {
  auto lock = workspace_project_lock(project_id);
  auto guard = lock->try_lock();
  if (!guard) return std::nullopt;
  return ProjectHold{std::string(project_id), std::move(*guard)};
}

}  // namespace qb::workspace
