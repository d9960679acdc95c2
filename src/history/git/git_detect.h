#pragma once
// Whether git is installed, and the help the studio offers when it is not. On
// Linux git comes from the system's package manager, which needs root: the
// studio never runs it, it names the command instead and opens the download
// page for Linux.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::git_detect {

inline constexpr std::string_view kInstallEvent = "git-install";
inline constexpr std::string_view kDownloadPage = "https://git-scm.com/download/linux";
inline constexpr std::string_view kInstallReason =
    "Quillbark cannot install git on Linux by itself. Install it with your system's package "
    "manager (for example: sudo apt install git), then try again.";

struct GitDetectResult {
  bool present = false;
  bool available_via_winget = false;
};
QB_JSON_RECORD(GitDetectResult, field("present", &GitDetectResult::present),
               field("availableViaWinget", &GitDetectResult::available_via_winget))

// An executable file named "git" in a folder of `path_list` (':'-separated,
// empty entries skipped), else at one of `fallbacks`.
bool git_found(std::string_view path_list, const std::vector<std::filesystem::path>& fallbacks);
// git_found on this process's PATH and /usr/bin/git, /usr/local/bin/git.
bool git_available();

rt::Task<Result<GitDetectResult>> git_detect();
// Emits "started", then "failed" with kInstallReason; resolves false.
rt::Task<Result<bool>> git_install_via_winget();
rt::Task<Result<void>> git_open_download_page();

}  // namespace qb::git_detect
