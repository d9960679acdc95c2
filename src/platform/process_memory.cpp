/*
 * Takes a snapshot of processes and system memory from /proc and reduces it to figures in whole
 * MiB. The two read functions gather raw bytes, parents and names; summarise_memory works on those
 * values alone, so it can be run on a made-up process list. measure_webview_memory joins the steps
 * with this process as the root, and the command runs that on a blocking thread.
 */
#include "platform/process_memory.h"
#include "util/process/proc_file.h"
#include "util/text.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace qb::platform {
namespace {

// Bounds the walk up the parent chain. Entries are read one after another while processes come and
// go, so the parent ids need not form a proper tree, and a loop among them must still end.
constexpr int kMaxParentSteps = 64;
constexpr std::size_t kTopGroups = 6;

// Rounds down: 1,572,864 bytes (1.5 MiB) gives 1.
std::uint64_t whole_mib(std::uint64_t bytes) {
  return bytes >> 20;
}

// Empty when the process has gone meanwhile.
std::string read_small_file(const std::filesystem::path& path) {
  return process::read_proc_file(path).value_or("");
}

// The parent id from /proc/<pid>/stat: the fourth field, after the process
// name in parentheses (which may itself hold spaces and parentheses).
pid_t parent_from_stat(const std::string& stat) {
  // The last ")" ends the name whatever it holds: "42 (a) b) S 7" leaves " S 7", so the state is S
  // and the parent 7. Without any ")" the result is 0, which summarise_memory takes as no parent.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

// The kernel gives this value in units of 1024 bytes: "VmRSS: 2048 kB" becomes 2,097,152. A status
// without the line, as kernel threads have, or an empty text counts as 0.
std::uint64_t resident_from_status(const std::string& status) {
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  std::istringstream line(status.substr(at + 6));
  std::uint64_t kib = 0;
  line >> kib;
  return kib * 1024;
}

}  // namespace

// Compares whole names exactly, so the caller must lower the case first; "WebKitWebProcess" as it
// stands would not match.
bool is_webview_process_name(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 3> kNames = {
      "webkitwebprocess", "webkitnetworkprocess", "webkitgpuprocess"};
  return std::ranges::find(kNames, lower_name) != kNames.end();
}

WebviewMemory summarise_memory(const std::vector<ProcessMemory>& processes,
                               const SystemMemory& system, pid_t own_pid) {
  std::unordered_map<pid_t, pid_t> parent_of;
  for (const auto& p : processes)
    if (p.parent != 0) parent_of.emplace(p.pid, p.parent);

  // With own_pid 10, 20 started by 10 and 30 started by 20, the walk from 30 goes to 20, then 10,
  // and accepts it. It refuses a process when an ancestor is absent from the snapshot before
  // own_pid is reached.
  auto in_application = [&](pid_t pid) {
    if (pid == own_pid) return true;
    pid_t at = pid;
    for (int step = 0; step < kMaxParentSteps; ++step) {
      const auto up = parent_of.find(at);
      if (up == parent_of.end()) return false;
      at = up->second;
      if (at == own_pid) return true;
    }
    return false;
  };

  WebviewMemory m;
  std::map<std::string, ProcessGroup> groups;
  for (const auto& p : processes) {
    if (!in_application(p.pid)) continue;
    // Rounded per process before adding, so the totals equal the sum of the rounded figures: two
    // processes of 1.5 MiB each add up to 2, not 3.
    const std::uint64_t mb = whole_mib(p.resident_bytes);
    const std::string name = ascii_lower(p.name);
    m.app_total_mb += mb;
    m.app_max_process_mb = std::max(m.app_max_process_mb, mb);
    ++m.app_process_count;
    // Groups are keyed by the lowered name, so spellings that differ only in case share one entry.
    ProcessGroup& group = groups[name];
    group.name = name;
    group.mb += mb;
    ++group.count;
    if (is_webview_process_name(name)) {
      m.total_mb += mb;
      m.max_process_mb = std::max(m.max_process_mb, mb);
      ++m.process_count;
    }
  }
  for (auto& [name, group] : groups) m.app_top.push_back(std::move(group));
  // Largest first, equal sizes by name, so the same snapshot gives the same order each time.
  std::ranges::stable_sort(m.app_top, [](const ProcessGroup& a, const ProcessGroup& b) {
    return a.mb != b.mb ? a.mb > b.mb : a.name < b.name;
  });
  // Cut only after sorting, so the largest groups stay. The application totals above still include
  // the groups dropped here.
  if (m.app_top.size() > kTopGroups) m.app_top.resize(kTopGroups);

  m.system_total_mb = whole_mib(system.total_bytes);
  m.system_available_mb = whole_mib(system.available_bytes);
  // The min keeps the unsigned subtraction from wrapping: should more be reported available than
  // there is in total, the used figure is 0. Swap is treated the same way below.
  m.system_used_mb =
      whole_mib(system.total_bytes - std::min(system.available_bytes, system.total_bytes));
  m.swap_total_mb = whole_mib(system.swap_total_bytes);
  m.swap_used_mb = whole_mib(system.swap_total_bytes -
                             std::min(system.swap_free_bytes, system.swap_total_bytes));
  return m;
}

std::vector<ProcessMemory> read_processes() {
  std::vector<ProcessMemory> out;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    // Only all-digit names are processes; this also keeps text such as "self" away from stol.
    if (pid_text.empty() || !std::ranges::all_of(pid_text, ::isdigit)) continue;
    ProcessMemory p;
    p.pid = static_cast<pid_t>(std::stol(pid_text));
    const std::string stat = read_small_file(entry.path() / "stat");
    if (stat.empty()) continue;  // gone meanwhile
    p.parent = parent_from_stat(stat);
    // The executable's own name: the kernel's process name is cut at 15
    // characters ("WebKitWebProces"), and other users' executables cannot be
    // read, where the process name is the best there is.
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec) {
      p.name = exe.filename().string();
    } else {
      p.name = read_small_file(entry.path() / "comm");
      // The kernel ends comm with a newline, which would otherwise become part of the group's
      // name.
      if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    }
    p.resident_bytes = resident_from_status(read_small_file(entry.path() / "status"));
    out.push_back(std::move(p));
  }
  return out;
}

SystemMemory read_system_memory() {
  SystemMemory s;
  std::istringstream info(read_small_file("/proc/meminfo"));
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (info >> key >> kib) {
    // Drops the rest of the line, with or without a unit, so that the next round starts at a key.
    // The loop stops at the first value that is not a number, and figures not reached stay 0.
    std::getline(info, unit);
    if (key == "MemTotal:")
      s.total_bytes = kib * 1024;
    else if (key == "MemAvailable:")
      s.available_bytes = kib * 1024;
    else if (key == "SwapTotal:")
      s.swap_total_bytes = kib * 1024;
    else if (key == "SwapFree:")
      s.swap_free_bytes = kib * 1024;
  }
  return s;
}

WebviewMemory measure_webview_memory() {
  return summarise_memory(read_processes(), read_system_memory(), ::getpid());
}

rt::Task<Result<WebviewMemory>> webview_working_set_mb() {
  // Captures nothing, so the blocking thread shares no state with this coroutine.
  auto measure = [] { return measure_webview_memory(); };
  co_return co_await rt::run_blocking(std::move(measure));
}

}  // namespace qb::platform
