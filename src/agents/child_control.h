#pragma once
// Ending an agent's whole process tree at the end of its session. An agent
// starts children of its own (shells, build tools, tool servers); they share
// its process group, and the few that leave it (a daemon that calls setsid)
// still carry the session marker in their environment. Ending the session
// kills the group and every marked process outside it, then waits, bounded,
// for them to go.
//
//   auto outcome = co_await teardown_agent_child(child, session_id);
//   if (!outcome.gone()) keep_hold_until_gone(...);   // logged already

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/orphan_sweep/orphan_sweep.h"
#include "util/error.h"
#include "util/process/child.h"

namespace qb::agents {

enum class ReapOutcome { Gone, StillRunning };

struct JobReapOutcome {
  bool gone = false;
  // Processes still alive when the wait ended; none when they could not be counted.
  std::optional<int> process_count;
  friend bool operator==(const JobReapOutcome&, const JobReapOutcome&) = default;
};

struct ReapLimits {
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds poll{25};
  // Confines the search for marked processes (tests use only their own).
  ProcessScope scope{};
};

// The child's process group, the session's job. Every child starts in a group
// of its own; one without a group gives "child has no raw handle".
Result<process::JobHandle> assign_child_to_job(const process::Child& child);

// Whether the child has exited; it is not reaped, so its own wait still sees it.
bool child_has_exited(pid_t pid);

// Kills the child's group and its marked escapees unless the child has
// exited already, then waits for the child itself. The child is read when
// this is called: the caller may drop it before awaiting the answer.
boost::asio::awaitable<ReapOutcome> reap_process_tree(const process::Child& child,
                                                      std::string session_id,
                                                      ReapLimits limits = {});

// Kills the group and every process carrying the session's marker, then waits
// until none of them is left.
boost::asio::awaitable<JobReapOutcome> reap_agent_process_tree(process::JobHandle job,
                                                               std::string session_id,
                                                               ReapLimits limits = {});

// The warning that the session's hold stays while its processes run.
void log_reap_hold_kept(std::string_view session_id, pid_t pid, std::optional<int> process_count);
std::string reap_hold_kept_message(std::string_view session_id, pid_t pid,
                                   std::optional<int> process_count);

struct TeardownOutcome {
  ReapOutcome child = ReapOutcome::Gone;
  JobReapOutcome job;
  bool gone() const noexcept { return child == ReapOutcome::Gone && job.gone; }
};

// Both reaps: the child first, then whatever is left of its group and its
// escapees (the child may have exited and left background processes behind).
// Logs the hold warning when something outlives the waits. The child is read
// when this is called, as by reap_process_tree.
boost::asio::awaitable<TeardownOutcome> teardown_agent_child(const process::Child& child,
                                                             std::string session_id,
                                                             ReapLimits limits = {});

}  // namespace qb::agents
