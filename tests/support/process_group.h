#pragma once
// Whether a process group, or a process carrying a session's marker, still
// has a running member. A zombie does not count: it is only an exit status
// its new parent has not collected yet (and the init of a container may
// never collect it). Processes may end while /proc is read.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/process/job.h"
#include "util/process/proc_file.h"

namespace qb::test {

inline bool process_group_gone(pid_t pgid) {
  return process::count_group_processes(pgid) == 0;
}

// The state letter of /proc/<pid>/stat's text, 0 when it cannot be read.
inline char proc_state(const std::string& stat) {
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether a live process still carries QUILLBARK_SESSION_ID=<session>.
inline bool marked_process_alive(const std::string& session) {
  const std::string marker = "QUILLBARK_SESSION_ID=" + session;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = process::read_proc_file(entry.path() / "environ");
    if (!env || env->find(marker) == std::string::npos) continue;
    auto stat = process::read_proc_file(entry.path() / "stat");
    if (!stat) continue;
    const char state = proc_state(*stat);
    if (state == 'Z' || state == 'X') continue;
    return true;
  }
  return false;
}

}  // namespace qb::test
