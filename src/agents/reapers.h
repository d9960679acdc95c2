#pragma once
// The background reapers of an ended session whose processes outlived its
// teardown: each keeps the child's handles (and its group's job) until the
// whole group is gone, trying again every round and warning while it stays.
// They have no round limit: a group that cannot be ended keeps its reaper.
//
//   rt::spawn_detached("reap agent job", reap_job_loop(child, job, session_id, pid));

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/child_control.h"
#include "util/process/child.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::chrono::milliseconds kReapRound{5000};

// What a reaper waits on and how it ends the group; tests count the rounds.
using ReapWait = std::function<rt::Task<void>(std::chrono::milliseconds)>;
using ReapTree = std::function<rt::Task<ReapOutcome>()>;
using ReapJob = std::function<rt::Task<JobReapOutcome>()>;

struct ReaperOptions {
  std::chrono::milliseconds round = kReapRound;
  ReapWait wait;  // empty: the runtime's timer
  ReapLimits limits{};
};

// Round: wait, kill the tree; gone ends the loop (the child released),
// otherwise the hold warning with one process.
rt::Task<void> reap_tree_loop(std::shared_ptr<process::Child> child, std::string session_id,
                              pid_t pid, ReaperOptions options = {}, ReapTree reap = {});

// Round: wait, end the job; none left: one more wait, then the child and the
// job are released; otherwise the hold warning with the count (or unknown).
rt::Task<void> reap_job_loop(std::shared_ptr<process::Child> child, process::JobHandle job,
                             std::string session_id, pid_t pid, ReaperOptions options = {},
                             ReapJob reap = {});

}  // namespace qb::agents
