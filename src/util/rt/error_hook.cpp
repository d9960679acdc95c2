/*
 * Holds the hook in one atomic pointer; a report loads it once, so the null check and the call
 * agree.
 */
#include "util/rt/error_hook.h"

#include <atomic>

namespace qb::rt {
namespace {
std::atomic<ErrorHook> g_hook{nullptr};
}

void set_error_hook(ErrorHook hook) noexcept {
  g_hook.store(hook, std::memory_order_release);
}

void report_error(std::string_view target, std::string_view message) noexcept {
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(target, message);
}

}  // namespace qb::rt
