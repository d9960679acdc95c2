#pragma once
// How much memory the web view and the whole application use, next to the
// system's: the reply of webview_working_set_mb. The application's processes
// are this process and every process whose parent chain reaches it within 64
// steps; the web view processes are those among them that WebKit runs.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::platform {

struct ProcessGroup {
  std::string name;
  std::uint64_t mb = 0;
  std::uint32_t count = 0;
};
QB_JSON_RECORD(ProcessGroup, field("name", &ProcessGroup::name), field("mb", &ProcessGroup::mb),
               field("count", &ProcessGroup::count))

struct WebviewMemory {
  std::uint64_t total_mb = 0;
  std::uint64_t max_process_mb = 0;
  std::uint32_t process_count = 0;
  std::uint64_t app_total_mb = 0;
  std::uint64_t app_max_process_mb = 0;
  std::uint32_t app_process_count = 0;
  std::vector<ProcessGroup> app_top;
  std::uint64_t system_used_mb = 0;
  std::uint64_t system_total_mb = 0;
  std::uint64_t system_available_mb = 0;
  std::uint64_t swap_used_mb = 0;
  std::uint64_t swap_total_mb = 0;
};
QB_JSON_RECORD(WebviewMemory, field("total_mb", &WebviewMemory::total_mb),
               field("max_process_mb", &WebviewMemory::max_process_mb),
               field("process_count", &WebviewMemory::process_count),
               field("app_total_mb", &WebviewMemory::app_total_mb),
               field("app_max_process_mb", &WebviewMemory::app_max_process_mb),
               field("app_process_count", &WebviewMemory::app_process_count),
               field("app_top", &WebviewMemory::app_top),
               field("system_used_mb", &WebviewMemory::system_used_mb),
               field("system_total_mb", &WebviewMemory::system_total_mb),
               field("system_available_mb", &WebviewMemory::system_available_mb),
               field("swap_used_mb", &WebviewMemory::swap_used_mb),
               field("swap_total_mb", &WebviewMemory::swap_total_mb))

// One process as the measurement sees it.
struct ProcessMemory {
  pid_t pid = 0;
  pid_t parent = 0;  // 0 when it has none
  std::string name;  // executable name as the system reports it
  std::uint64_t resident_bytes = 0;
};

struct SystemMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};

// The lower-cased executable names of WebKit's web view processes.
bool is_webview_process_name(std::string_view lower_name);

// The figures for one snapshot, with `own_pid` as the application's root.
WebviewMemory summarise_memory(const std::vector<ProcessMemory>& processes,
                               const SystemMemory& system, pid_t own_pid);

// A fresh snapshot of this machine from /proc. Never fails: what cannot be
// read counts as absent.
std::vector<ProcessMemory> read_processes();
SystemMemory read_system_memory();

// One fresh snapshot around this process. Blocking.
WebviewMemory measure_webview_memory();

// The command: the snapshot, taken on a blocking thread (walking /proc is
// file work, kept off the io threads).
rt::Task<Result<WebviewMemory>> webview_working_set_mb();

}  // namespace qb::platform
