#pragma once
// The PATH that new programs should see, and the search for a program on it.
//
// Programs the user installs while the studio runs (an agent program from
// npm, say) land on the PATH of new sessions, not on this process's stale one.
// fresh_path rebuilds it: this process's PATH first, then the PATH values that
// the system and the user set for new sessions (/etc/environment, then the
// *.conf files of /etc/environment.d, then those of the user's
// environment.d), merged without duplicates:
//
//   if (auto path = fresh_path(process_path_sources())) command.env.push_back({"PATH", *path});
//   auto claude = find_executable("claude", path.value_or(""));
//
// Only absolute entries are kept and searched: an empty or relative entry
// names the working folder (often a cloned project), from which no program
// may be started by accident.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads this process's environment.
EnvReader process_env_reader();

struct PathSources {
  // Holds "environment" and "environment.d".
  std::filesystem::path etc_dir = "/etc";
  // PATH, HOME and XDG_CONFIG_HOME (which locate the user's environment.d),
  // and whatever the entries refer to.
  EnvReader env;
};

// The sources of this process and this machine.
PathSources process_path_sources();

// Every PATH value the session files set, in the order above (files of one
// folder by name). A file that cannot be read is left out.
std::vector<std::string> session_path_values(const PathSources& sources);

// The process PATH followed by `values`. Each is split at ":"; entries are
// trimmed, "$NAME" and "${NAME}" are replaced by the variable's value (an
// unset one stays as written), and the result is split at ":" again. Empty and
// relative entries are dropped, and so is an entry seen before (compared
// without trailing "/"); the first form seen is kept.
std::string merge_path_values(std::optional<std::string_view> process_path,
                              std::span<const std::string> values, const EnvReader& env);

// The merged PATH, or nullopt when no session file sets PATH (the caller then
// leaves the inherited PATH alone).
std::optional<std::string> fresh_path(const PathSources& sources);

// The first absolute entry of `path_text` that holds an executable regular
// file (links followed) named `name`, joined with the name. A name that holds
// "/" or is empty, "." or ".." finds nothing.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_text);

}  // namespace qb::platform
