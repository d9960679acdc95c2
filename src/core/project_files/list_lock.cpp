/*
 * Hands out one shared mutex per project id from a single process-wide table.
 */
#include "core/project_files/list_lock.h"

#include <string>

#include "util/rt/keyed_locks.h"

namespace qb::project_files {

std::shared_ptr<rt::AsyncMutex> project_list_lock(std::string_view project_id) {
  static rt::KeyedLocks<std::string> locks;
  return locks.get(std::string(project_id));
}

}  // namespace qb::project_files
