/*
 * Ends process groups in two steps, SIGTERM at once and SIGKILL after a grace period, and reaps
 * children handed over by their owners. Copies of a handle share one group record, whose flag lets
 * the first request win and whose destructor makes that request if none came. The delayed work
 * goes to one detached thread, started on first use, which polls two lists under a mutex.
 */
#include "util/process/job.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::process {
namespace {

using Clock = std::chrono::steady_clock;

// Signal 0 only tests for existence. EPERM means there are members that this process may not
// signal, so the group still exists.
bool group_exists(pid_t pgid) {
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

// One thread for the whole process: sends the delayed KILLs and reaps the
// children whose owners went away. It polls only while it has work.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: used until exit
    return *reaper;
  }

  void kill_after(pid_t pgid, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    kills_.push_back({pgid, deadline});
    start_locked();
  }
  void reap(pid_t pid) {
    std::lock_guard lock(mutex_);
    reaps_.push_back(pid);
    start_locked();
  }

 private:
  struct PendingKill {
    pid_t pgid;
    Clock::time_point deadline;
  };

  // The caller holds mutex_, which guards running_ and both lists; a new thread blocks on it in
  // run() until the caller lets go.
  void start_locked() {
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (kills_.empty() && reaps_.empty()) {
        wake_.wait(lock, [&] { return !kills_.empty() || !reaps_.empty(); });
      }
      auto now = Clock::now();
      // A group that ends early is dropped at the next poll, not kept until its deadline, since
      // its number could by then belong to another group.
      std::erase_if(kills_, [&](const PendingKill& k) {
        if (!group_exists(k.pgid)) return true;
        if (now < k.deadline) return false;
        ::kill(-k.pgid, SIGKILL);
        return true;
      });
      // Waits for the listed pids only, so other children's statuses stay for their owners. A
      // result of 0 means still running and keeps the entry; ECHILD means there is nothing left to
      // reap and drops it.
      std::erase_if(reaps_, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r == -1 && errno != EINTR);
      });
      if (!kills_.empty() || !reaps_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::vector<PendingKill> kills_;
  std::vector<pid_t> reaps_;
};

}  // namespace

// With the signal ignored, writing to a pipe without a reader fails with EPIPE instead of ending
// this process.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

int count_group_processes(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) continue;  // gone meanwhile
    char text[1024];
    std::size_t n = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    std::string_view stat(text, n);
    // The last parenthesis ends comm: in "7 (a) b) S 1 7" the parsing starts at " S 1 7" and reads
    // group 7.
    auto paren = stat.rfind(')');
    if (paren == std::string_view::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(proc);
  return count;
}

struct JobHandle::Group {
  pid_t pgid;
  std::chrono::milliseconds grace;
  std::atomic<bool> killed{false};

  void terminate() {
    // The exchange lets one caller through, even across threads, so TERM is sent and KILL queued
    // at most once.
    if (killed.exchange(true)) return;
    ::kill(-pgid, SIGTERM);
    Reaper::instance().kill_after(pgid, Clock::now() + grace);
  }
  ~Group() { terminate(); }
};

JobHandle::JobHandle(pid_t pgid, std::chrono::milliseconds grace)
    : group_(std::make_shared<Group>(pgid, grace)) {}

pid_t JobHandle::pgid() const noexcept {
  return group_ ? group_->pgid : -1;
}

void JobHandle::kill() const {
  if (group_) group_->terminate();
}

void JobHandle::kill_now() const {
  if (!group_) return;
  // Set first, so that the destructor sends no TERM afterwards; the KILL goes out even if
  // terminate() ran before.
  group_->killed = true;
  ::kill(-group_->pgid, SIGKILL);
}

// With its leader reaped and no members left, the group's number is free for reuse, so the flag
// stops a later terminate() from signalling it. While members remain, the flag is left alone and
// they can still be ended.
void JobHandle::note_leader_reaped() const {
  if (group_ && !group_exists(group_->pgid)) group_->killed = true;
}

namespace detail {
void reap_later(pid_t pid) {
  Reaper::instance().reap(pid);
}
}  // namespace detail

}  // namespace qb::process
