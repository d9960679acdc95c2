#pragma once
// The one timed pause of a task: waits on the task's own executor, so the
// task's strand and cancellation apply. Cancelling it throws operation_aborted.
//
//   co_await qb::rt::sleep_for(std::chrono::milliseconds(40));
//
// Code that must be driven by a test clock waits on its rt::Clock instead.

#include <chrono>

#include "util/rt/task.h"

namespace qb::rt {

Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace qb::rt
