#pragma once
// The managed objects of the application: one object per type, registered
// once at start-up and shared for the life of the process. Commands receive
// them by type. Registration happens before the first command call; after
// seal() nothing is added, so lookups need no lock.

#include <atomic>
#include <cassert>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace qb {

class ManagedState {
 public:
  // False, and the object dropped, when one of that type is already there or
  // the registry is sealed.
  template <class T>
  bool put(std::shared_ptr<T> object) {
    assert(!sealed_.load(std::memory_order_relaxed) && "managed state registered after start-up");
    if (sealed_.load(std::memory_order_relaxed) || !object) return false;
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The object registered for T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  void seal() { sealed_.store(true, std::memory_order_release); }
  bool sealed() const { return sealed_.load(std::memory_order_acquire); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::atomic<bool> sealed_{false};
};

}  // namespace qb
