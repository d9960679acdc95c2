#pragma once
// Process groups: every child runs in a group of its own, so that ending a
// child ends its whole tree.
//
//   JobHandle job = child.job();       // shared: the group dies with the last copy
//   job.kill();                        // TERM now, KILL after the grace period
//   count_group_processes(job.pgid()); // live members, from /proc
//
// Process-wide rules of the process layer: the program calls ignore_sigpipe()
// at start (a write to a pipe whose reader is gone must fail with EPIPE, not
// end the program); nothing here uses PR_SET_PDEATHSIG (it fires when the
// spawning thread exits, and pool threads do exit), waitpid(-1) or a
// subreaper (they would steal the exit statuses waited for here).

#include <sys/types.h>

#include <chrono>
#include <memory>

namespace qb::process {

// Ignores SIGPIPE for the whole process. Children get the default disposition
// back (see child.h).
void ignore_sigpipe();

// Live (not zombie) processes whose process group is `pgid`, from /proc.
int count_group_processes(pid_t pgid);

class JobHandle {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};

  JobHandle() = default;
  explicit JobHandle(pid_t pgid, std::chrono::milliseconds grace = kDefaultGrace);

  pid_t pgid() const noexcept;
  explicit operator bool() const noexcept { return group_ != nullptr; }

  // TERM to the whole group now, then KILL to whatever is left of it after
  // the grace period. Does not wait. The last copy to go does the same.
  void kill() const;
  // KILL to the whole group at once.
  void kill_now() const;
  // Called once the leader has been reaped: when no member is left, the group
  // is over and later kills must not reach a group that reuses its number.
  void note_leader_reaped() const;

 private:
  struct Group;
  std::shared_ptr<Group> group_;
};

namespace detail {
// Hands a child that nobody will wait for to the process-wide reaper thread,
// which reaps it (waitpid on that pid only) once it has exited.
void reap_later(pid_t pid);
}  // namespace detail

}  // namespace qb::process
