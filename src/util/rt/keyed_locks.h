#pragma once
// One AsyncMutex per key (per project, per (project, role), per cue ...).
// Entries are created on first use and never trimmed, so two callers asking for
// the same key always get the same mutex.
//
//   KeyedLocks<std::string> project_list_locks;
//   auto guard = co_await project_list_locks.get(project_id)->lock();

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/rt/async_mutex.h"

namespace qb::rt {

template <class Key, class Hash = std::hash<Key>, class Lock = AsyncMutex>
class KeyedLocks {
 public:
  // The std::mutex is held for the lookup only.
  std::shared_ptr<Lock> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<Lock>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<Lock>, Hash> locks_;
};

}  // namespace qb::rt
