#pragma once
// The clean-up after an earlier run, made at start before the database is
// touched: agent programs that an earlier run launched and that outlived it,
// the image-session folders and the git network scratch folders.
//
//   sweep_after_earlier_run({.own_session_id = own_id});
//
// An agent process is recognised by the session marker every launched agent
// carries in its environment (QUILLBARK_SESSION_ID=...) and by its program
// name ("claude", "codex" or "gemini", compared in lower case). On Linux the
// name is looked for in the executable, the process name and the command line;
// agents installed as Node scripts run as "node <path>/claude", so the script
// argument of a script runtime counts as the name too.
//
// Never swept: this process, a process of another user, one whose marker
// equals the own session id, one whose run marker names a run still alive,
// and one below a running instance of this program in the parent chain (a second start, or a smoke
// run that takes no instance lock, must not end the agents of the instance that runs).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::agents {

inline constexpr std::string_view kSessionMarkerVariable = "QUILLBARK_SESSION_ID";
inline constexpr std::string_view kSessionMarkerPrefix = "QUILLBARK_SESSION_ID=";
// The run that launched an agent: "<pid>:<start time>" of that studio
// process. A marker whose run still lives belongs to another studio of this
// user (a second install, a development build) and is never swept.
inline constexpr std::string_view kRunMarkerVariable = "QUILLBARK_RUN";
inline constexpr std::string_view kRunMarkerPrefix = "QUILLBARK_RUN=";

// This process's run marker.
std::string own_run_marker();
// Whether the process a run marker names is alive and is the one that wrote
// it (a reused process id has another start time).
bool run_alive(std::string_view marker);

// A process as the sweep sees it, read from /proc.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  uid_t uid = 0;
  std::string exe_name;  // base name of the executable; empty when unreadable
  std::string comm;      // the kernel's process name
  std::vector<std::string> argv;
  std::vector<std::string> environ;  // "NAME=value" entries, invalid UTF-8 replaced
};

// The lower-case agent program name the process runs ("claude", "codex",
// "gemini"), or none.
std::optional<std::string> agent_program_name(const ProcessInfo& process);

// Reads one process from /proc; none when it is gone or cannot be read.
std::optional<ProcessInfo> read_process(pid_t pid);

// Whether `process` is an orphan agent of an earlier run: an agent program,
// marked, of this user, not this process, not of the own session id. The
// running-instance rule is applied separately (it needs the parent chain).
bool is_orphan_candidate(const ProcessInfo& process, std::optional<std::string_view> own_session_id,
                         uid_t own_uid, pid_t own_pid);

// Narrows the processes looked at; tests confine a sweep to the processes
// they started, so that a sweep never reaches anything else on the machine.
using ProcessScope = std::function<bool(pid_t)>;

struct OrphanSweepOptions {
  // QUILLBARK_SESSION_ID of this process, when it carries one.
  std::optional<std::string> own_session_id{};
  // Resolved once; a failure skips the folder sweeps.
  std::function<Result<std::filesystem::path>()> local_data_dir{};
  // Between TERM and KILL.
  std::chrono::milliseconds kill_grace{2000};
  ProcessScope scope{};
};

struct OrphanSweepReport {
  std::vector<pid_t> killed;
  std::vector<std::filesystem::path> purged_image_dirs;
};

// Ends every orphan agent (TERM, then KILL after the grace period), one after
// another, each waited for. Returns the ids signalled.
std::vector<pid_t> kill_orphan_agents(std::optional<std::string_view> own_session_id,
                                      std::chrono::milliseconds kill_grace,
                                      const ProcessScope& scope = {});

// Processes of this user, other than this one, whose session marker is
// `session_id`: what is left of an agent session after its process group
// ended (a process that started a session of its own left the group).
std::vector<ProcessInfo> processes_with_session_marker(std::string_view session_id,
                                                       const ProcessScope& scope = {});

// Sends KILL to the process when it still carries the session's marker; the
// process is pinned first, so a reused process id is never signalled.
bool kill_marked_process(pid_t pid, std::string_view session_id);

// Removes every folder directly inside <local data>/images (links and files stay).
std::vector<std::filesystem::path> purge_image_sessions(const std::filesystem::path& local_data);

// Removes every folder directly inside <local data>/git-net; failures are ignored.
void purge_git_net(const std::filesystem::path& local_data);

// All three; never fails, every problem is logged or ignored.
OrphanSweepReport sweep_after_earlier_run(OrphanSweepOptions options);

}  // namespace qb::agents
