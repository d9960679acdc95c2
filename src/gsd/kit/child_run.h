#pragma once
// The kit's child processes: the PATH they get, a run with a time limit that
// keeps only the tails of the output, and the kit's own installer.
//
//   process::Command command{.program = node, .args = {"--version"}};
//   if (auto path = refreshed_path_env()) command.env.push_back({"PATH", *path});
//   ASSIGN_OR_RETURN(TimedRunOutput out, run_with_timeout(std::move(command), 15));
//
// Every child reads /dev/null, runs in a process group of its own, and all it
// started is ended when the limit passes (Node starts git and others). The
// run itself is the process layer's run_to_completion on the runtime; these
// calls block the calling thread for it: run them on a blocking worker (never
// an io thread), with a runtime installed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_path.h"
#include "util/error.h"
#include "util/process/child.h"
#include "util/rt/cancel_token.h"

namespace qb::gsd {

// What the PATH of a child is made from; replaceable in tests.
struct ChildPathSources {
  // This process's environment: PATH, and SHELL for the login shell.
  platform::EnvReader env;
  // The studio's own Node runtime (<local data folder>/node), when the data
  // folder resolves.
  std::optional<std::filesystem::path> managed_node_dir{};
};

ChildPathSources process_child_path_sources();

// <local data folder>/node, neither created nor checked.
std::optional<std::filesystem::path> managed_node_dir();

// The PATH new login sessions get: this process's PATH followed by the PATH
// of the user's login shell ($SHELL -lc, within 5 s), without repeats. None
// when the login shell gives no PATH.
std::optional<std::string> read_fresh_path(const platform::EnvReader& env);

// The fresh PATH (else this process's), with the managed runtime's bin folder
// and ":" in front when that folder exists; none when there is no PATH at all.
std::optional<std::string> refreshed_path_env(const ChildPathSources& sources);
std::optional<std::string> refreshed_path_env();

inline constexpr std::size_t kOutputTailBytes = 4096;

struct ChildLimits {
  std::uint32_t limit_seconds = 0;
  process::StreamCap out{};
  process::StreamCap err{};
  std::shared_ptr<rt::CancelToken> cancel{};
  // The answer is all its output: reading goes on to the end of the streams
  // (within the limit) after the child exited, instead of ending what it
  // left behind at its exit.
  bool read_to_end = false;
  // What the run started is ended with it. Off for a login shell run only to
  // read its settings: the daemons a profile starts are the user's.
  bool end_descendants = true;
};

// The one way the kit's children run: stdin from /dev/null, a process group
// of its own, killed at once (no grace) over the limit, over a Refuse cap or
// on cancel; and once the child ended, for whatever reason, everything it
// started is ended with it and awaited, whether it stayed in the group or
// left it (setsid). Errors are the process layer's (Timeout, Cancelled,
// InvalidInput for a refused cap, else a start failure), or Internal
// "cannot wait for the process: {}".
Result<process::RunOutput> run_bounded_child(process::Command command, ChildLimits limits);

struct TimedRunOutput {
  // The last 4,096 bytes of each stream, invalid UTF-8 replaced.
  std::string stdout_tail;
  std::string stderr_tail;
  // None when a signal ended the child.
  std::optional<int> exit_code{};
};

// The exit code as logs and messages write it: a signed number, or "None".
std::string exit_code_text(const std::optional<int>& code);

// Fails with "cannot start the process: {}", or "the process timed out and
// was stopped" once more than `limit_seconds` passed (the group is killed and
// its output dropped).
Result<TimedRunOutput> run_with_timeout(process::Command command, std::uint32_t limit_seconds,
                                        bool end_descendants = true);

inline constexpr std::uint32_t kInstallerLimitSeconds = 600;

// Runs <package>/bin/install.js under Node with the arguments, then
// "--config-dir" and the folder when one is given, in the package folder,
// with the refreshed PATH. Fails with "the package has no bin/install.js"
// (nothing started), the run's error, or "the installer exited with status {code}".
Result<void> run_kit_installer(const std::filesystem::path& node,
                               const std::filesystem::path& package,
                               const std::vector<std::string>& installer_args,
                               const std::optional<std::filesystem::path>& config_dir);
// The same with the given PATH sources and limit.
Result<void> run_kit_installer(const std::filesystem::path& node,
                               const std::filesystem::path& package,
                               const std::vector<std::string>& installer_args,
                               const std::optional<std::filesystem::path>& config_dir,
                               const ChildPathSources& sources, std::uint32_t limit_seconds);

}  // namespace qb::gsd
