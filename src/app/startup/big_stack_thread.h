#pragma once
// Runs one piece of start-up work on a thread of its own with a large stack
// and waits for it: building the generated context needs more stack than the
// main thread is guaranteed to have.

#include <cstddef>
#include <functional>

namespace qb::app {

inline constexpr std::size_t kContextThreadStack = 8'388'608;

enum class ThreadOutcome {
  Finished,
  Panicked,    // the work threw; the panic record and report are written
  NotCreated,  // the system refused the thread
};

// `name` is at most 15 characters (the kernel's limit on thread names).
ThreadOutcome run_on_thread_with_stack(const char* name, std::size_t stack_size,
                                       std::function<void()> work);

}  // namespace qb::app
