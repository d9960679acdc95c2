/*
 * Hands out one lock for each pair of project id and role from a table kept in a local static, so
 * callers naming the same pair get the same lock.
 */
#include "projects/seat_admission.h"

#include <string>
#include <utility>

#include "util/rt/keyed_locks.h"

namespace qb::agents {

namespace {

struct SeatKeyHash {
  std::size_t operator()(const std::pair<std::string, RoleId>& key) const noexcept {
    // Computes (h1 * 31) ^ h2, since multiplication binds tighter than xor.
    return std::hash<std::string>{}(key.first) * 31 ^ std::hash<RoleId>{}(key.second);
  }
};

}  // namespace

std::shared_ptr<rt::SharedAsyncLock> turn_start_lock(std::string_view project_id,
                                                     const RoleId& role) {
  static rt::KeyedLocks<std::pair<std::string, RoleId>, SeatKeyHash, rt::SharedAsyncLock> locks;
  return locks.get({std::string(project_id), role});
}

}  // namespace qb::agents
