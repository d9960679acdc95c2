/*
 * Runs a callable on a joined pthread whose stack size the caller picks, and turns an exception
 * into a return value.
 */
#include "app/startup/big_stack_thread.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "platform/fatal_record.h"

namespace qb::app {

namespace {

struct ThreadJob {
  std::string name;
  std::function<void()> work;
  bool panicked = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name.c_str());
  try {
    // An exception that left a thread's start function would end the process, so it is caught and
    // reported here.
    job->work();
  } catch (...) {
    job->panicked = true;
    platform::report_exception(std::current_exception());
  }
  return nullptr;
}

}  // namespace

ThreadOutcome run_on_thread_with_stack(const char* name, std::size_t stack_size,
                                       std::function<void()> work) {
  // The new thread uses this local through a pointer; the join below keeps it alive long enough
  // and makes reading panicked race-free.
  ThreadJob job{name, std::move(work)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadOutcome::NotCreated;
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return ThreadOutcome::NotCreated;
  pthread_join(thread, nullptr);
  return job.panicked ? ThreadOutcome::Panicked : ThreadOutcome::Finished;
}

}  // namespace qb::app
