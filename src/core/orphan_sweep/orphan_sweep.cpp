/*
 * Ends agent processes left behind by an earlier run and removes leftover directories.
 * for_each_process reads /proc entries into ProcessInfo records, is_orphan_candidate and
 * below_running_instance pick the orphans, and end_orphan pins each one, repeats both checks and
 * signals it. Ownership is read from session and run markers in a process's environment;
 * own_run_marker produces the form that run_alive tests. sweep_after_earlier_run ties this
 * together and deals with the processes before the directories.
 */
#include "core/orphan_sweep/orphan_sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <system_error>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/process/line_reader.h"
#include "util/process/proc_file.h"
#include "util/text.h"

namespace qb::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::orphan_sweep";
constexpr std::array<std::string_view, 3> kAgentPrograms = {"claude", "codex", "gemini"};
// Agents installed as scripts run under one of these, with the script as an argument.
constexpr std::array<std::string_view, 3> kScriptRuntimes = {"node", "nodejs", "bun"};
// Bounds the climb through parents. They are read one by one while processes come and go, so the
// chain seen need not be consistent and could even loop once a process id is reused.
constexpr int kMaxParentSteps = 64;

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Splits the NUL-separated text of cmdline and environ. A closing NUL adds no empty item, but
// empty items in between are kept: a, NUL, NUL, b, NUL gives "a", "" and "b".
std::vector<std::string> split_nul(std::string_view bytes, bool repair) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    auto item = bytes.substr(0, end);
    out.push_back(repair ? process::repair_utf8(item) : std::string(item));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

// Accepts `key` only at the start of a line, so the same letters inside a value do not match.
// Blanks are skipped by hand because from_chars does not skip them, and only the first number is
// read: for "Uid:" that is the real user id, the first of the four on the line.
std::optional<long> status_number(std::string_view status, std::string_view key) {
  auto at = status.find(key);
  while (at != std::string_view::npos && at != 0 && status[at - 1] != '\n')
    at = status.find(key, at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = status.substr(at + key.size());
  auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  long value = 0;
  auto [ptr, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

fs::path proc_dir(pid_t pid) {
  return fs::path("/proc") / std::to_string(pid);
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto status = process::read_proc_file(proc_dir(pid) / "status");
  if (!status) return std::nullopt;
  auto ppid = status_number(*status, "PPid:");
  if (!ppid) return std::nullopt;
  return static_cast<pid_t>(*ppid);
}

// Device and inode together identify a file whatever path led to it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// stat follows the link to the executable itself, so instances started through different paths
// compare equal, while a separate copy of the program does not.
std::optional<FileId> exe_identity(const fs::path& exe_link) {
  struct stat st {};
  if (::stat(exe_link.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether a process that runs this program's executable is among the
// ancestors of `process`: then it belongs to a running instance.
bool below_running_instance(const ProcessInfo& process) {
  // Read once and kept. Without it no ancestor can be recognised, and the answer is false.
  static const std::optional<FileId> own = exe_identity("/proc/self/exe");
  if (!own) return false;
  pid_t current = process.parent;
  // The climb starts at the parent and stops before process 1. An agent whose parent is a running
  // instance is found at the first step; once that instance has ended, the kernel gives the agent
  // another parent and the climb no longer passes through it. This process counts as an instance
  // too, so its own descendants are spared.
  for (int step = 0; step < kMaxParentSteps && current > 1; ++step) {
    if (exe_identity(proc_dir(current) / "exe") == own) return true;
    auto next = parent_of(current);
    if (!next) return false;
    current = *next;
  }
  return false;
}

// Gives -1 with errno set on failure. Callers tell ENOSYS, a kernel without this call, from the
// rest and then fall back to the plain process id.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The state letter stands two places after the parenthesis that closes the name. The last one is
// searched for because the name may hold some itself: in "42 (a) b) Z 1" the letter found is Z. An
// unreadable file counts as exited.
bool has_exited(pid_t pid) {
  auto stat = process::read_proc_file(proc_dir(pid) / "stat");
  if (!stat) return true;
  auto close_paren = stat->rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat->size() &&
         ((*stat)[close_paren + 2] == 'Z' || (*stat)[close_paren + 2] == 'X');
}

// Waits until the process is gone (a zombie counts as gone) or the time is up.
bool wait_exit(int pidfd, pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so even a limit of zero gets one check.
    if (has_exited(pid)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // A pidfd turns readable when its process exits, which ends the wait early. Each poll is
    // capped at 50 ms so that the state is read again in between: with 120 ms left the waits are
    // about 50, 50 and 20. Without a pidfd the state is simply read every 20 ms.
    if (pidfd >= 0) {
      pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (rc > 0) return true;
    } else {
      ::usleep(20'000);
    }
  }
}

// Ends one orphan, pinned by a pidfd so that a reused process id is never
// signalled: the process is checked again once the pidfd holds it.
bool end_orphan(const ProcessInfo& seen, std::optional<std::string_view> own_session_id,
                std::chrono::milliseconds grace) {
  int pidfd = pidfd_open(seen.pid);
  // Only ENOSYS lets the work go on with a negative pidfd, and the signals then go to the process
  // id.
  if (pidfd < 0 && errno != ENOSYS) return false;  // already gone
  // `seen` may be seconds old by now, since orphans are ended one after another and each may use
  // up its grace. The decision rests on this new reading.
  auto now = read_process(seen.pid);
  if (!now || !is_orphan_candidate(*now, own_session_id, ::getuid(), ::getpid()) ||
      below_running_instance(*now)) {
    if (pidfd >= 0) ::close(pidfd);
    return false;
  }
  auto name = agent_program_name(*now).value_or("");
  QB_WARN(kTarget, "killing orphan from previous Quillbark run", {"pid", seen.pid}, {"name", name});
  auto signal = [&](int sig) {
    if (pidfd >= 0)
      pidfd_send_signal(pidfd, sig);
    else
      ::kill(seen.pid, sig);
  };
  // SIGTERM lets the agent finish by itself within `grace`; SIGKILL follows only if it does not.
  // The result of the last wait is not used: true means that the orphan was signalled, not that it
  // was seen to end.
  signal(SIGTERM);
  if (!wait_exit(pidfd, seen.pid, grace)) {
    signal(SIGKILL);
    wait_exit(pidfd, seen.pid, std::chrono::seconds(2));
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

// Every process in the scope that can be read, in /proc order.
template <typename Visit>
void for_each_process(const ProcessScope& scope, Visit&& visit) {
  // With error codes in place of exceptions, a failure to list /proc ends the walk quietly after
  // the processes visited so far.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which leaves out entries such as "self" and "sys".
    if (parse_ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    // Asked before the process is read, so one outside the scope costs no further reads. An unset
    // scope admits all.
    if (scope && !scope(pid)) continue;
    if (auto process = read_process(pid)) visit(std::move(*process));
  }
}

}  // namespace

namespace {

// The entry must equal the marker in full. A prefix test would let session "7" claim a process of
// session "70".
bool carries_session_marker(const ProcessInfo& process, std::string_view session_id) {
  if (process.pid == ::getpid() || process.uid != ::getuid() || has_exited(process.pid))
    return false;
  const std::string marker = std::string(kSessionMarkerPrefix) + std::string(session_id);
  for (const auto& entry : process.environ)
    if (entry == marker) return true;
  return false;
}

}  // namespace

// The result is a snapshot: a process in it may have ended before the caller acts, which is why
// kill_marked_process looks for the marker again.
std::vector<ProcessInfo> processes_with_session_marker(std::string_view session_id,
                                                       const ProcessScope& scope) {
  std::vector<ProcessInfo> found;
  for_each_process(scope, [&](ProcessInfo process) {
    if (carries_session_marker(process, session_id)) found.push_back(std::move(process));
  });
  return found;
}

// The pidfd is opened before the marker is read, so the process that was checked is the one
// signalled. SIGKILL is sent at once, with no grace and no wait; true means a marked process was
// found and the signal attempted, not that it has gone.
bool kill_marked_process(pid_t pid, std::string_view session_id) {
  int pidfd = pidfd_open(pid);
  if (pidfd < 0 && errno != ENOSYS) return false;  // already gone
  auto now = read_process(pid);
  bool marked = now && carries_session_marker(*now, session_id);
  if (marked) {
    if (pidfd >= 0)
      pidfd_send_signal(pidfd, SIGKILL);
    else
      ::kill(pid, SIGKILL);
  }
  if (pidfd >= 0) ::close(pidfd);
  return marked;
}

// Names are compared whole after lowering their case: "Codex" matches, "codex-helper" does not.
// The executable, the process name and the first argument are tried in that order, and the first
// match is returned in lower case.
std::optional<std::string> agent_program_name(const ProcessInfo& process) {
  auto is_agent = [](std::string_view name) {
    return std::find(kAgentPrograms.begin(), kAgentPrograms.end(), name) != kAgentPrograms.end();
  };
  auto is_runtime = [](std::string_view name) {
    return std::find(kScriptRuntimes.begin(), kScriptRuntimes.end(), name) != kScriptRuntimes.end();
  };
  const std::string exe = ascii_lower(process.exe_name);
  const std::string comm = ascii_lower(process.comm);
  const std::string arg0 =
      process.argv.empty() ? std::string() : ascii_lower(base_name(process.argv[0]));
  for (const auto* name : {&exe, &comm, &arg0})
    if (is_agent(*name)) return *name;
  // Only the first argument without a leading dash is tested as the script. "node --flag
  // /opt/bin/claude" gives "claude", while "node build.js claude" gives nothing because the search
  // stops at build.js.
  if (is_runtime(exe) || is_runtime(arg0)) {
    for (std::size_t i = 1; i < process.argv.size(); ++i) {
      if (process.argv[i].starts_with('-')) continue;
      std::string script = ascii_lower(base_name(process.argv[i]));
      if (is_agent(script)) return script;
      break;
    }
  }
  return std::nullopt;
}

// Only the status file with its parent and user ids is required. The other parts stay empty when
// they cannot be read, so callers must expect an empty name, argument list or environment.
std::optional<ProcessInfo> read_process(pid_t pid) {
  const fs::path dir = proc_dir(pid);
  auto status = process::read_proc_file(dir / "status");
  if (!status) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  auto ppid = status_number(*status, "PPid:");
  auto uid = status_number(*status, "Uid:");
  if (!ppid || !uid) return std::nullopt;
  info.parent = static_cast<pid_t>(*ppid);
  info.uid = static_cast<uid_t>(*uid);
  std::error_code ec;
  auto exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string name = base_name(exe.string());
    // The kernel adds this to the link once the file is gone from its path, as after an update of
    // the agent. Left in place, it would keep "claude (deleted)" from matching an agent's name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    info.exe_name = std::move(name);
  }
  // The kernel ends the name with a line feed, which would defeat the comparison of whole names.
  if (auto comm = process::read_proc_file(dir / "comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    info.comm = std::move(*comm);
  }
  if (auto cmdline = process::read_proc_file(dir / "cmdline"))
    info.argv = split_nul(*cmdline, true);
  // Unreadable (another user, a kernel thread): no marker, left alone.
  if (auto env = process::read_proc_file(dir / "environ")) info.environ = split_nul(*env, true);
  return info;
}

namespace {

// Field 22 of /proc/<pid>/stat, counted after the process name, which may
// itself hold spaces and parentheses.
std::optional<std::string> start_time_of(pid_t pid) {
  auto stat = process::read_proc_file(proc_dir(pid) / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name: state is field 3, so start time is the 20th from here.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    // A process that has exited but is not yet reaped runs nothing.
    if (field == 3 && (rest.starts_with('Z') || rest.starts_with('X'))) return std::nullopt;
    // Kept as text because run_alive only compares it for equality.
    if (field == 22) return std::string(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

// A process id may be given out again, so the start time is joined to it to name one run, as in
// "4321:987654". It is worked out once and stays the same for later calls.
std::string own_run_marker() {
  static const std::string marker = [] {
    const pid_t self = ::getpid();
    return std::to_string(self) + ":" + start_time_of(self).value_or("0");
  }();
  return marker;
}

// For "4321:987654" the run is alive if process 4321 exists, has not exited and started at 987654;
// a later process with the same id has another start time and does not count. A marker that does
// not parse counts as a run that has ended.
bool run_alive(std::string_view marker) {
  const auto colon = marker.find(':');
  if (colon == std::string_view::npos) return false;
  pid_t pid = 0;
  const std::string_view digits = marker.substr(0, colon);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1) return false;
  const auto started = start_time_of(pid);
  return started && *started == marker.substr(colon + 1);
}

// An orphan is another process of the same user with an agent's name and at least one session
// marker. A marker of a run still alive, or of the caller's own session, rules it out; without an
// own session id no session is exempt.
bool is_orphan_candidate(const ProcessInfo& process, std::optional<std::string_view> own_session_id,
                         uid_t own_uid, pid_t own_pid) {
  if (process.pid == own_pid || process.uid != own_uid) return false;
  if (!agent_program_name(process)) return false;
  constexpr std::string_view prefix = kSessionMarkerPrefix;
  bool marked = false;
  for (const auto& entry : process.environ) {
    if (std::string_view(entry).starts_with(kRunMarkerPrefix) &&
        run_alive(std::string_view(entry).substr(kRunMarkerPrefix.size())))
      return false;
    if (!entry.starts_with(prefix)) continue;
    // The loop goes on after the first session marker, since a later entry may still rule the
    // process out.
    marked = true;
    if (own_session_id && std::string_view(entry).substr(prefix.size()) == *own_session_id)
      return false;
  }
  return marked;
}

std::vector<pid_t> kill_orphan_agents(std::optional<std::string_view> own_session_id,
                                      std::chrono::milliseconds kill_grace,
                                      const ProcessScope& scope) {
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  // Orphans are collected first and ended afterwards, so the waits for their exit do not stretch
  // the walk through /proc.
  std::vector<ProcessInfo> orphans;
  for_each_process(scope, [&](ProcessInfo process) {
    if (!is_orphan_candidate(process, own_session_id, uid, self)) return;
    if (below_running_instance(process)) return;
    orphans.push_back(std::move(process));
  });
  std::vector<pid_t> killed;
  // One at a time, so each orphan may take the grace plus about two seconds: with a grace of 3
  // seconds, two stubborn ones take about 10. Those that fail the second check are not listed.
  for (const auto& orphan : orphans)
    if (end_orphan(orphan, own_session_id, kill_grace)) killed.push_back(orphan.pid);
  return killed;
}

// Directories directly under "images" are removed whatever their name or age, so this has to run
// before the current run keeps anything there. Only those removed completely are returned.
std::vector<fs::path> purge_image_sessions(const fs::path& local_data) {
  std::vector<fs::path> purged;
  const fs::path root = local_data / "images";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A missing root just means there is nothing to purge and gives no warning.
    if (ec != std::errc::no_such_file_or_directory)
      QB_WARN(kTarget, "could not read quillbark images root for orphan sweep", {"e", ec.message()},
              {"root", root.string()});
    return purged;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Links are not followed, so a link to a directory does not count as one and stays, as plain
    // files do.
    auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(status)) continue;
    const fs::path dir = it->path();
    std::error_code rm_ec;
    fs::remove_all(dir, rm_ec);
    // A failure is logged and the loop goes on. The directory may be partly emptied by then, so it
    // is not reported as purged.
    if (rm_ec) {
      QB_WARN(kTarget, "failed to purge orphan Quillbark image session dir", {"e", rm_ec.message()},
              {"dir", dir.string()});
    } else {
      QB_INFO(kTarget, "purged orphan Quillbark image session dir from prior run",
              {"dir", dir.string()});
      purged.push_back(dir);
    }
  }
  return purged;
}

// Works like purge_image_sessions on "git-net", but passes over failures without a log line and
// returns nothing, so a caller cannot tell what was left.
void purge_git_net(const fs::path& local_data) {
  std::error_code ec;
  fs::directory_iterator it(local_data / "git-net", ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

OrphanSweepReport sweep_after_earlier_run(OrphanSweepOptions options) {
  OrphanSweepReport report;
  std::optional<std::string_view> own;
  if (options.own_session_id) own = *options.own_session_id;
  report.killed = kill_orphan_agents(own, options.kill_grace, options.scope);

  auto resolve = options.local_data_dir ? options.local_data_dir : platform::local_data_dir;
  auto local = resolve();
  // Without a data directory the report still carries the processes ended above, and its list of
  // directories stays empty.
  if (!local) {
    QB_DEBUG(kTarget, "cannot resolve quillbark images root — skipping image sweep",
             {"e", local.error().message()});
    return report;
  }
  report.purged_image_dirs = purge_image_sessions(*local);
  purge_git_net(*local);
  return report;
}

}  // namespace qb::agents
