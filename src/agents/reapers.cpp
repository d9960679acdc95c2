/*
 * Two coroutine loops that wait a round, try to end an ended session's processes, and repeat until
 * the attempt reports them gone. The child and job handles are parameters, so they live in the
 * coroutine's frame and stay held through every failed round. Only after the loop are they let go.
 */
#include "agents/reapers.h"

#include <utility>

#include "util/rt/sleep.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

// An empty wait falls back to the runtime's timer.
rt::Task<void> wait_round(ReapWait wait, std::chrono::milliseconds round) {
  if (wait) {
    auto waiting = wait(round);
    co_await std::move(waiting);
  } else {
    co_await rt::sleep_for(round);
  }
}

}  // namespace

rt::Task<void> reap_tree_loop(std::shared_ptr<process::Child> child, std::string session_id,
                              pid_t pid, ReaperOptions options, ReapTree reap) {
  for (;;) {
    co_await wait_round(options.wait, options.round);
    // With neither a reap function nor a child there is nothing to end, so this default finishes
    // the loop after its first wait.
    ReapOutcome outcome = ReapOutcome::Gone;
    if (reap) {
      auto reaping = reap();
      outcome = co_await std::move(reaping);
    } else if (child) {
      auto reaping = rt::Task<ReapOutcome>(reap_process_tree(*child, session_id, options.limits));
      outcome = co_await std::move(reaping);
    }
    if (outcome == ReapOutcome::Gone) break;
    log_reap_hold_kept(session_id, pid, 1);
  }
  // Drops this loop's share only; the child itself lives on while another owner holds it.
  child.reset();
}

rt::Task<void> reap_job_loop(std::shared_ptr<process::Child> child, process::JobHandle job,
                             std::string session_id, pid_t pid, ReaperOptions options,
                             ReapJob reap) {
  for (;;) {
    co_await wait_round(options.wait, options.round);
    JobReapOutcome outcome;
    if (reap) {
      auto reaping = reap();
      outcome = co_await std::move(reaping);
    } else {
      auto reaping =
          rt::Task<JobReapOutcome>(reap_agent_process_tree(job, session_id, options.limits));
      outcome = co_await std::move(reaping);
    }
    if (outcome.gone) break;
    log_reap_hold_kept(session_id, pid, outcome.process_count);
  }
  // Reached only once the job reports itself gone; the handles are kept for one more round before
  // release.
  co_await wait_round(options.wait, options.round);
  child.reset();
  job = process::JobHandle{};
}

}  // namespace qb::agents
