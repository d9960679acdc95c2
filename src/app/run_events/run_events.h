#pragma once
// What the program does when its main window is asked to close and when it
// exits: the exit work ends what must not outlive the program and removes the
// tool server's handoff file, but only one this process wrote (another running
// instance may own it). Agent processes are not ended here: the next start
// finds them by their session marker.
//
//   on_run_event(hooks, {RunEventKind::CloseRequested, "main"});
//   on_run_event(hooks, {RunEventKind::Exit});

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::run_events {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kHandoffFileName = "cli-connect.json";

enum class RunEventKind { CloseRequested, ExitRequested, Exit, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  std::string window_label{};  // for CloseRequested
};

// What the exit work reaches; each part can be missing.
struct RunEventHooks {
  // The local data folder, whose "run" folder holds the handoff file.
  std::function<Result<std::filesystem::path>()> local_data_dir{};
  pid_t own_pid = 0;
  // Ends the running dev servers' process trees and says how many there were.
  std::function<std::size_t()> drain_dev_servers{};
  // Stamps the time the user left the open project.
  std::function<void()> away_stamp{};
};

// The hooks of this process: the real data folder and process id; the dev
// servers and the away stamp are wired in as their owners come to exist.
RunEventHooks process_hooks();

// Removes <run_dir>/cli-connect.json when it names `own_pid` in "app_pid" or
// cannot be read as a handoff record. True when it was removed.
bool remove_own_handoff(const std::filesystem::path& run_dir, pid_t own_pid);

// Main thread. Never fails; every failure is logged or ignored.
void on_run_event(const RunEventHooks& hooks, const RunEvent& event);

}  // namespace qb::run_events
