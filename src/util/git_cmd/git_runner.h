#pragma once
// Every repository operation is a run of the `git` program. This is the one
// place that builds such a run and waits for it.
//
//   auto command = git_command(project, {"rev-parse", "HEAD"});
//   set_env(command, "GIT_OPTIONAL_LOCKS", "0");
//   CO_ASSIGN_OR_RETURN(GitOutput out, co_await run_git(std::move(command), 30s));
//   if (!out.success()) ...;                       // a non-zero exit is not an error here
//   std::string head = first_line_trimmed(out.stdout_bytes);
//
// Both runners drain the two streams at once and end the child's whole process
// group when the time limit passes, the output grows past its cap, or the
// pending run is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"

namespace qb::git {

struct GitOutput {
  // The exit code; a child ended by a signal reads as 128 + the signal.
  std::uint32_t status = 0;
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  bool success() const noexcept { return status == 0; }
};

// Program "git" (looked up on PATH), the arguments as given (never through a
// shell), the working folder, and the inherited environment with terminal
// prompts switched off: no run may wait on a password prompt nobody sees.
// A repository is outside input: its own configuration may name programs
// (hooks, the file-system monitor, an ssh command, a pager, an editor, a
// signing program, an external diff, a password helper), so every run
// switches those off.
process::Command git_command(const std::filesystem::path& folder, std::vector<std::string> args);

// Adds the settings that switch off the programs a repository's configuration
// may name, as git_command does: for a command that is not git itself but
// runs git (a script), whose git runs inherit its environment.
void add_safe_settings(process::Command& command);
// The same but for the signing settings, for a run that must read the
// repository's own choice of signing and signs nothing itself.
void add_safe_settings_reading_signing(process::Command& command);

// Adds one setting that outranks every configuration file, after those the
// command already carries (and after this process's own GIT_CONFIG_COUNT
// ones). Names are taken as they are: a driver name may hold '='.
void add_git_config(process::Command& command, std::string_view key, std::string_view value);

// Sets (or, with nullopt, removes) one variable of the command's environment,
// replacing an earlier change of the same name.
void set_env(process::Command& command, std::string_view name, std::optional<std::string> value);

// Runs the command under the limit, holding both streams whole. Errors: the
// start failure's text, or "git subprocess exceeded {N}s and was terminated".
rt::Task<Result<GitOutput>> run_git(process::Command command, std::chrono::milliseconds limit);
// The same with `input` as the command's standard input.
rt::Task<Result<GitOutput>> run_git_with_input(process::Command command,
                                               std::chrono::milliseconds limit, std::string input);

namespace capped {
// The child exited before the limit: stdout complete, stderr up to its cap.
struct Completed {
  GitOutput output;
};
// Stdout went past its cap; exactly the first `stdout_cap` bytes.
struct TooLarge {
  std::string bytes;
};
struct TimedOut {};
// `git` could not be started because it was not found.
struct NotFound {};
struct Failed {
  std::string text;
};
}  // namespace capped

using CappedRun = std::variant<capped::Completed, capped::TooLarge, capped::TimedOut,
                               capped::NotFound, capped::Failed>;

// Like run_git, with a byte cap on each stream: stdout past its cap ends the
// child, stderr past its cap is read and dropped. Stdin reads /dev/null.
rt::Task<CappedRun> run_git_capped(process::Command command, std::chrono::milliseconds limit,
                                   std::size_t stdout_cap, std::size_t stderr_cap);

// Removes the variables that would point git at another repository, index or
// configuration, and stops discovery at the folder's parent, so that a folder
// without a repository of its own never reads as the repository around it.
// The safe settings of git_command stay.
void scrub_git_env(process::Command& command, const std::filesystem::path& folder);
// The removals and the discovery stop of scrub_git_env alone, without the safe
// settings: for the runs that are to run the repository's own hooks.
void scrub_selecting_env(process::Command& command, const std::filesystem::path& folder);

// Filter drivers a repository's own configuration defines are programs of its
// choosing too, run on add and checkout. Adds the driver names of a
// `git config -z [--show-scope] --get-regexp ^filter\.` listing (with each
// entry's scope before it when `scoped`); those of the user's own, the
// machine's and this process's configuration are left out.
void collect_filter_drivers(std::string_view listing, bool scoped, std::set<std::string>& drivers);
// The settings that switch the drivers off: files are stored as they are.
std::vector<std::pair<std::string, std::string>> filter_switches(
    const std::set<std::string>& drivers);
// The configuration files of the submodules kept in a repository's common git
// folder (and of theirs).
std::vector<std::filesystem::path> submodule_configs(const std::filesystem::path& common_dir);
// The switches for the drivers the configuration of the repository at
// `folder` and of its submodules defines; none when they define none or git
// cannot list them.
rt::Task<std::vector<std::pair<std::string, std::string>>> repository_filter_switches(
    std::filesystem::path folder, std::chrono::milliseconds limit);

// The first line of the bytes (lossy UTF-8, a CR before the LF dropped),
// trimmed at both ends.
std::string first_line_trimmed(std::string_view bytes);

}  // namespace qb::git
