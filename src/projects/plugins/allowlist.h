#pragma once
// The plug-in allowlist: plugins/allowlist.json under the local data folder,
// the second record (beside the plugin_installs table) of which executable
// each installed plug-in may start for each agent program. A row is handed to
// an agent only when its executable exists and the file names exactly the
// same executable for the same plug-in and agent; every other row comes back
// as a failure with its reason. Nothing is cached: each load reads the table
// and the file afresh.
//
//   auto loaded = co_await load_allowed_plugins(pool, "claude");
//   for (auto& p : loaded.allowed) start(p.executable_path, p.args, p.env);

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::plugins {

struct AllowListEntry {
  std::string plugin_id;
  std::string agent_id;
  std::string executable_path;
  std::vector<std::string> args{};
  std::optional<std::map<std::string, std::string>> env{};
  friend bool operator==(const AllowListEntry&, const AllowListEntry&) = default;
};

struct AllowedPlugin {
  std::string plugin_id;
  std::string plugin_version;
  std::string agent_id;
  std::string executable_path;
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  friend bool operator==(const AllowedPlugin&, const AllowedPlugin&) = default;
};

struct AllowListFailure {
  std::string plugin_id;
  std::string executable_path;  // the row's path, the one the caller expected
  std::string reason;
  friend bool operator==(const AllowListFailure&, const AllowListFailure&) = default;
};

struct AllowedPlugins {
  std::vector<AllowedPlugin> allowed;
  std::vector<AllowListFailure> failed;
};

// local_data_dir()/"plugins"/"allowlist.json"; the error of local_data_dir otherwise.
Result<std::filesystem::path> allowlist_path();

// The entries of an allowlist text, or none when the text breaks any rule
// (single entries are never skipped: one bad entry empties the whole list).
std::optional<std::vector<AllowListEntry>> parse_allowlist(std::string_view text);

// Never fails: a failed query is one failure with empty id and path.
rt::Task<AllowedPlugins> load_allowed_plugins(db::PoolHandle pool, std::string agent_id);
// The same, reading the allowlist from `file` (an error reads as no file).
rt::Task<AllowedPlugins> load_allowed_plugins(db::PoolHandle pool, std::string agent_id,
                                              Result<std::filesystem::path> file);

}  // namespace qb::plugins
