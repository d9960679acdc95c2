#include "agents/child_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <cerrno>

#include "log/log.h"
#include "util/rt/sleep.h"

namespace qb::agents {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "reap";

// Kills every process of the session that left `pgid`; answers how many of
// them were alive.
int kill_escapees(std::string_view session_id, pid_t pgid, const ProcessScope& scope) {
  int alive = 0;
  for (const auto& process : processes_with_session_marker(session_id, scope)) {
    const pid_t group = ::getpgid(process.pid);
    if (group < 0 || (pgid > 0 && group == pgid)) continue;
    ++alive;
    if (kill_marked_process(process.pid, session_id))
      QB_WARN(kTarget, "reap: a process of the session left its group and was killed",
              {"session_id", session_id}, {"pid", process.pid});
  }
  return alive;
}

// Group members plus marked processes outside the group.
int live_processes(std::string_view session_id, pid_t pgid, const ProcessScope& scope) {
  int count = pgid > 0 ? process::count_group_processes(pgid) : 0;
  for (const auto& process : processes_with_session_marker(session_id, scope)) {
    const pid_t group = ::getpgid(process.pid);
    if (group >= 0 && (pgid <= 0 || group != pgid)) ++count;
  }
  return count;
}

}  // namespace

Result<process::JobHandle> assign_child_to_job(const process::Child& child) {
  if (!child.job() || child.pid() <= 0)
    return fail(ErrorKind::InvalidInput, "child has no raw handle");
  return child.job();
}

bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // reaped already by its own wait
  return info.si_pid == pid;
}

namespace {

asio::awaitable<ReapOutcome> reap_child(pid_t pid, process::JobHandle job, std::string session_id,
                                        ReapLimits limits) {
  if (pid <= 0 || child_has_exited(pid)) co_return ReapOutcome::Gone;
  job.kill_now();
  kill_escapees(session_id, job.pgid(), limits.scope);
  const auto start = Clock::now();
  for (;;) {
    if (child_has_exited(pid)) co_return ReapOutcome::Gone;
    if (Clock::now() - start >= limits.wait) co_return ReapOutcome::StillRunning;
    co_await rt::sleep_for(limits.poll);
  }
}

asio::awaitable<TeardownOutcome> teardown_child(pid_t pid, process::JobHandle job,
                                                std::string session_id, ReapLimits limits) {
  TeardownOutcome outcome;
  outcome.child = co_await reap_child(pid, job, session_id, limits);
  if (outcome.child == ReapOutcome::StillRunning) log_reap_hold_kept(session_id, pid, 1);
  outcome.job = co_await reap_agent_process_tree(job, session_id, limits);
  if (!outcome.job.gone) log_reap_hold_kept(session_id, pid, outcome.job.process_count);
  co_return outcome;
}

}  // namespace

asio::awaitable<ReapOutcome> reap_process_tree(const process::Child& child, std::string session_id,
                                               ReapLimits limits) {
  return reap_child(child.pid(), child.job(), std::move(session_id), limits);
}

asio::awaitable<JobReapOutcome> reap_agent_process_tree(process::JobHandle job,
                                                        std::string session_id, ReapLimits limits) {
  const pid_t pgid = job ? job.pgid() : 0;
  if (job) job.kill_now();
  kill_escapees(session_id, pgid, limits.scope);
  const auto start = Clock::now();
  int count = 0;
  for (;;) {
    count = live_processes(session_id, pgid, limits.scope);
    if (count == 0) co_return JobReapOutcome{true, std::nullopt};
    if (Clock::now() - start >= limits.wait) co_return JobReapOutcome{false, count};
    co_await rt::sleep_for(limits.poll);
    // A process may have left the group after the first round.
    if (job) job.kill_now();
    kill_escapees(session_id, pgid, limits.scope);
  }
}

std::string reap_hold_kept_message(std::string_view session_id, pid_t pid,
                                   std::optional<int> process_count) {
  return fmt::format(
      "reap: the process group still runs, the hold is kept (session_id={}, pid={}, "
      "process_count={})",
      session_id, pid, process_count ? std::to_string(*process_count) : std::string("unknown"));
}

void log_reap_hold_kept(std::string_view session_id, pid_t pid, std::optional<int> process_count) {
  QB_WARN(kTarget, reap_hold_kept_message(session_id, pid, process_count));
}

asio::awaitable<TeardownOutcome> teardown_agent_child(const process::Child& child,
                                                      std::string session_id, ReapLimits limits) {
  return teardown_child(child.pid(), child.job(), std::move(session_id), limits);
}

}  // namespace qb::agents
