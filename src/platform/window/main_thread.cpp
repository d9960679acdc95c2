#include "platform/window/main_thread.h"

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qb::shell {

namespace {

using Job = std::function<void()>;

// The job is handed to the main loop through GLib's own lock, which
// ThreadSanitizer cannot see (GLib is not instrumented): the hand-over is
// told to it here, or the main loop's run of the job reads as a race with its
// making on the caller's thread.
void handing_over(Job* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(job);
#else
  (void)job;
#endif
}
Job* taken_over(gpointer data) {
  auto* job = static_cast<Job*>(data);
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(job);
#endif
  return job;
}

gboolean run_job(gpointer data) {
  (*taken_over(data))();
  return G_SOURCE_REMOVE;
}
void drop_job(gpointer data) { delete taken_over(data); }

}  // namespace

void run_on_main(std::function<void()> fn) {
  auto* job = new Job(std::move(fn));
  handing_over(job);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, job, drop_job);
}

void post_to_main_loop(std::function<void()> fn) {
  auto* job = new Job(std::move(fn));
  handing_over(job);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, job, drop_job);
}

}  // namespace qb::shell
