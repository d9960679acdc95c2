/*
 * Decides which installed plug-ins an agent may start by holding the rows of plugin_installs
 * against the entries of the allowlist file. load_allowed_plugins queries the rows first, reads
 * the file only when there are some, and indexes its entries by plug-in and agent. Each row then
 * passes three tests in turn: the executable exists, an entry is found, and both name the same
 * path. What passes takes its arguments from the row's manifest, and its environment from there or
 * else from the entry.
 */
#include "projects/plugins/allowlist.h"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/data_dirs.h"
#include "util/json/parse.h"

namespace qb::plugins {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// All or nothing: one item that is not a text gives nullopt, while an empty array is a valid empty
// list.
std::optional<std::vector<std::string>> string_list(const bj::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_string());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> string_map(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v.as_object()) {
    if (!item.is_string()) return std::nullopt;
    out.insert_or_assign(std::string(k), std::string(item.as_string()));
  }
  return out;
}

// `null` means no environment; anything else must be a map of texts.
bool read_env(const bj::value& v, std::optional<std::map<std::string, std::string>>& env) {
  if (v.is_null()) return true;
  env = string_map(v);
  return env.has_value();
}

// Accepts two shapes: an object with named members, or an array in the order plug-in, agent, path,
// args, env, such as ["p", "claude", "/opt/p", ["-v"]]. In both, the first three are required
// texts. `env` may be null but `args` may not, so an array that gives an environment needs at
// least an empty list before it.
std::optional<AllowListEntry> read_entry(const bj::value& v) {
  AllowListEntry e;
  auto text = [](const bj::value* p, std::string& out) {
    if (!p || !p->is_string()) return false;
    out = std::string(p->as_string());
    return true;
  };
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (!text(o.if_contains("pluginId"), e.plugin_id) ||
        !text(o.if_contains("agentId"), e.agent_id) ||
        !text(o.if_contains("executablePath"), e.executable_path))
      return std::nullopt;
    if (const auto* args = o.if_contains("args")) {
      auto list = string_list(*args);
      if (!list) return std::nullopt;
      e.args = std::move(*list);
    }
    if (const auto* env = o.if_contains("env"); env && !read_env(*env, e.env)) return std::nullopt;
    return e;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 3 || a.size() > 5) return std::nullopt;
    if (!text(&a[0], e.plugin_id) || !text(&a[1], e.agent_id) || !text(&a[2], e.executable_path))
      return std::nullopt;
    if (a.size() > 3) {
      auto list = string_list(a[3]);
      if (!list) return std::nullopt;
      e.args = std::move(*list);
    }
    if (a.size() > 4 && !read_env(a[4], e.env)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// The `args` and `env` of the manifest's `executable`; both empty when the
// manifest does not read that way.
struct ExecutableSlice {
  std::vector<std::string> args;
  // nullopt lets the allowlist entry's environment stand in; an empty map counts as given and does
  // not.
  std::optional<std::map<std::string, std::string>> env;
};

// One wrong part discards the whole slice: {"args": ["-v"], "env": {"A": 1}} loses "-v" too,
// because 1 is not a text. The row is not refused for that; it goes on without arguments and with
// the entry's environment, if it has one.
ExecutableSlice manifest_executable(std::string_view manifest_json) {
  auto parsed = json::parse(manifest_json);
  if (!parsed || !parsed->is_object()) return {};
  const auto* exe = parsed->as_object().if_contains("executable");
  if (!exe || exe->is_null()) return {};
  if (!exe->is_object()) return {};
  ExecutableSlice slice;
  if (const auto* args = exe->as_object().if_contains("args"); args && !args->is_null()) {
    auto list = string_list(*args);
    if (!list) return {};
    slice.args = std::move(*list);
  }
  if (const auto* env = exe->as_object().if_contains("env"); env && !env->is_null()) {
    slice.env = string_map(*env);
    if (!slice.env) return {};
  }
  return slice;
}

// Follows links, so a link to a regular file passes; folders and paths that cannot be examined do
// not.
bool names_file(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Every failure reads as an empty list, which closes rather than opens: each row whose executable
// exists is then refused as not in the allow-list.
std::vector<AllowListEntry> read_allowlist_file(const Result<fs::path>& file) {
  if (!file || !names_file(*file)) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  // The strict reader refuses text that is not UTF-8.
  return parse_allowlist(s.str()).value_or(std::vector<AllowListEntry>{});
}

// Filled by position from the SELECT in load_allowed_plugins, so the members must keep the order
// of its columns.
struct InstallRow {
  std::string plugin_id;
  std::string plugin_version;
  std::string executable_path;
  std::string manifest_json;
};

}  // namespace

Result<fs::path> allowlist_path() {
  ASSIGN_OR_RETURN(fs::path root, platform::local_data_dir());
  return root / "plugins" / "allowlist.json";
}

// Asks the parser to reject duplicates, which manifest_executable does not. Two entries for the
// same plug-in and agent are still accepted here; load_allowed_plugins settles them.
std::optional<std::vector<AllowListEntry>> parse_allowlist(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{.reject_duplicates = true});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<AllowListEntry> out;
  for (const auto& item : parsed->as_array()) {
    auto entry = read_entry(item);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

rt::Task<AllowedPlugins> load_allowed_plugins(db::PoolHandle pool, std::string agent_id) {
  // An error from allowlist_path is passed on as it is and ends up as an empty allowlist, not as a
  // failed load.
  co_return co_await load_allowed_plugins(std::move(pool), std::move(agent_id), allowlist_path());
}

rt::Task<AllowedPlugins> load_allowed_plugins(db::PoolHandle pool, std::string agent_id,
                                              Result<fs::path> file) {
  // agent_id is copied into the job because it is needed again after the query, for the lookup and
  // the messages.
  auto job = [agent_id](db::Connection& c) -> Result<std::vector<InstallRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT plugin_id, plugin_version, executable_path, manifest_json "
                               "FROM plugin_installs WHERE agent_id = ?1"));
    TRY(s.bind(1, agent_id));
    std::vector<InstallRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)});
    }
    return rows;
  };
  AllowedPlugins out;
  auto rows = co_await pool.run(std::move(job));
  if (!rows) {
    out.failed.push_back(
        {"", "", "SELECT plugin_installs: " + std::string(rows.error().message())});
    co_return out;
  }
  // Without installed rows there is nothing to allow, so the file is not read.
  if (rows->empty()) co_return out;

  // The last entry of a repeated pair counts.
  std::map<std::pair<std::string, std::string>, AllowListEntry> index;
  for (auto& e : read_allowlist_file(file)) {
    // The key copies both ids before the entry is moved; built after the move, it could hold
    // emptied texts.
    auto key = std::make_pair(e.plugin_id, e.agent_id);
    index.insert_or_assign(std::move(key), std::move(e));
  }

  for (auto& row : *rows) {
    auto refuse = [&](std::string reason) {
      out.failed.push_back({row.plugin_id, row.executable_path, std::move(reason)});
    };
    // The first test that fails gives the only reason, so a row with neither executable nor entry
    // is reported as "executable not found".
    if (!names_file(row.executable_path)) {
      refuse("executable not found at " + row.executable_path);
      continue;
    }
    auto found = index.find({row.plugin_id, agent_id});
    if (found == index.end()) {
      refuse("plugin '" + row.plugin_id + "' not in allow-list for agent '" + agent_id +
             "' (run plugin reinstall to refresh allowlist.json)");
      continue;
    }
    // Paths are compared as plain text, without normalising: "/opt/p" and "/opt/./p" are a
    // mismatch.
    if (found->second.executable_path != row.executable_path) {
      refuse("executable_path mismatch: allowlist has '" + found->second.executable_path +
             "' but DB has '" + row.executable_path + "'");
      continue;
    }
    auto slice = manifest_executable(row.manifest_json);
    AllowedPlugin p{row.plugin_id,       row.plugin_version,    agent_id,
                    row.executable_path, std::move(slice.args), {}};
    // The two environments are never merged. With A=1 in the manifest and A=2, B=3 in the entry,
    // the plug-in gets A=1 alone.
    if (slice.env)
      p.env = std::move(*slice.env);
    else if (found->second.env)
      p.env = *found->second.env;
    out.allowed.push_back(std::move(p));
  }
  co_return out;
}

}  // namespace qb::plugins
