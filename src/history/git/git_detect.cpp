/*
 * Looks for an executable git on the search path and at fixed places, and answers the front end's
 * request to install it without installing anything. The file checks and the opening of the
 * download page go through rt::run_blocking, while the install command only emits its two events
 * and logs a warning.
 */
#include "history/git/git_detect.h"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/events/emit.h"
#include "log/log.h"
#include "platform/opener.h"
#include "util/env/env.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git_detect {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillbark_lib::commands::project::git_detect";

// Both tests are needed: a folder usually passes the X_OK check too, and a regular file may lack
// the execute bit. Errors while reading the path count as no.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

void emit_progress(std::string_view phase, std::string_view reason = {}) {
  boost::json::object payload;
  payload["phase"] = phase;
  if (!reason.empty()) payload["reason"] = reason;
  // A window that is gone misses the event; the command's answer still says it.
  (void)events::emit(kInstallEvent, boost::json::serialize(payload));
}

}  // namespace

// Takes one entry off the front of the list per turn. "/a::/b" tries /a/git, skips the empty entry
// and tries /b/git; the fallbacks come last.
bool git_found(std::string_view path_list, const std::vector<fs::path>& fallbacks) {
  while (true) {
    const auto colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && executable_file(fs::path(dir) / "git")) return true;
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  for (const fs::path& candidate : fallbacks)
    if (executable_file(candidate)) return true;
  return false;
}

bool git_available() {
  // An unset PATH is treated as an empty list, so the two fixed places are still tried.
  return git_found(env::get("PATH").value_or(""), {"/usr/bin/git", "/usr/local/bin/git"});
}

rt::Task<Result<GitDetectResult>> git_detect() {
  auto probe = [] { return git_available(); };
  auto present = co_await rt::run_blocking(std::move(probe));
  if (!present) co_return std::unexpected(std::move(present).error());
  co_return GitDetectResult{.present = *present, .available_via_winget = false};
}

rt::Task<Result<bool>> git_install_via_winget() {
  emit_progress("started");
  QB_WARN(kTarget, "git_install_via_winget: no package manager is run on Linux",
          {"reason", std::string(kInstallReason)});
  emit_progress("failed", kInstallReason);
  co_return false;
}

rt::Task<Result<void>> git_open_download_page() {
  auto open = [] { return platform::open_with_default_app(kDownloadPage); };
  auto opened = co_await rt::run_blocking(std::move(open));
  co_return opened;
}

}  // namespace qb::git_detect
