/*
 * Holds one process-wide hook behind a mutex and calls it when the kit changes.
 */
#include "gsd/kit_changed.h"

#include <exception>
#include <mutex>

#include "log/log.h"

namespace qb::gsd {

namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
KitChangedHook& hook_slot() {
  static KitChangedHook hook;
  return hook;
}

}  // namespace

void set_kit_changed_hook(KitChangedHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void notify_kit_changed() {
  KitChangedHook hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that calls
    // set_kit_changed_hook does not deadlock.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    QB_WARN("gsd", std::string("gsd install: telling the chain about the kit failed: ") + e.what());
  }
}

}  // namespace qb::gsd
