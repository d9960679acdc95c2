/*
 * Builds the set of MCP servers one agent session may use and hands it over in the shape its
 * engine reads. The entry point gathers entries into one map by name, in the order plug-ins, the
 * studio's own server, custom servers of the project, so a later insert replaces an earlier one of
 * the same name. Claude and Gemini get a JSON file in the session folder; Codex gets the map
 * itself, which is turned into TOML by a separate call. The HTTP form of the studio entry carries
 * the bearer in a header, the stdio form in the environment. Failure to read custom servers is
 * only logged, while an error from the pool, the tool bridge, the allowlist loader or the file
 * write ends the call.
 */
#include "agents/session_mcp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "agents/cli_tools/launcher.h"
#include "agents/session_launch.h"
#include "agents/tool_bridge.h"
#include "core/events/emit.h"
#include "core/project_files/guarded_write.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "projects/plugins/allowlist.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/private_dirs.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark::agents::mcp";

void write_string_map(json::Writer& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// The JSON form of a stdio entry.
void write_stdio_entry(json::Writer& w, const McpServerEntry& e) {
  // The command is written even when it is empty, while the other members appear only when they
  // hold something. The Gemini writer relies on this: the object is never empty, so a further
  // member can follow a comma.
  w.begin_object();
  w.key("command");
  w.string(e.command);
  if (!e.args.empty()) {
    w.key("args");
    w.begin_array();
    for (const auto& a : e.args) w.string(a);
    w.end_array();
  }
  if (!e.env.empty()) {
    w.key("env");
    write_string_map(w, e.env);
  }
  if (e.url) {
    w.key("url");
    w.string(*e.url);
  }
  if (!e.headers.empty()) {
    w.key("headers");
    write_string_map(w, e.headers);
  }
  w.end_object();
}

// Writes `text` as `dir/name` with mode 0600: a private temporary file next
// to it, then a rename, so a reader never sees half a file.
Result<fs::path> write_private_file(const fs::path& dir, std::string_view name,
                                    std::string_view text) {
  // The folder comes first because both the temporary file and the target live in it. Keeping the
  // two side by side also keeps the rename within one file system, where it replaces the target in
  // a single step.
  if (auto made = create_private_dirs(dir); !made)
    return fail(made.error().kind(),
                "create session dir " + dir.string() + ": " + std::string(made.error().message()));
  const fs::path target = dir / name;
  // With process id 4242, mcp.json is first written as .mcp.json.tmp-4242. A process that died
  // half-way may have left a file of that name, so any leftover is removed before writing.
  const fs::path temp = dir / ("." + std::string(name) + ".tmp-" + std::to_string(::getpid()));
  project_files::remove_file_quietly(temp);
  // Shared exit for each step after the temporary file may exist: it removes that file and names
  // the target, not the temporary path, in the error.
  auto failed = [&](const std::error_code& ec) {
    project_files::remove_file_quietly(temp);
    return fail(ErrorKind::Io, "write " + target.string() + ": " + ec.message());
  };
  if (auto wrote = project_files::write_temp_file(temp, text); !wrote) return failed(wrote.error());
  // The mode is set before the rename, so the final name never shows the new content with wider
  // rights. errno is read while the argument is built, before the cleanup in failed() can change
  // it.
  if (::chmod(temp.c_str(), 0600) != 0)
    return failed(std::error_code(errno, std::generic_category()));
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return failed(ec);
  return target;
}

// A TOML basic string.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20. The unsigned copy keeps them out, so UTF-8 sequences are copied through
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

// TOML holds only UTF-8: an entry with any other text cannot be written, and
// an overlay that does not parse would stop the whole Codex start.
std::optional<std::string> toml_unwritable(const std::string& key, const McpServerEntry& e) {
  // Keys and values are tested alike, since both end up as quoted strings in the overlay. One bad
  // piece anywhere in the entry is enough to reject it.
  bool ok = is_valid_utf8(key) && is_valid_utf8(e.command) && is_valid_utf8(e.url.value_or(""));
  for (const auto& a : e.args) ok = ok && is_valid_utf8(a);
  for (const auto* map : {&e.env, &e.headers})
    for (const auto& [k, v] : *map) ok = ok && is_valid_utf8(k) && is_valid_utf8(v);
  if (ok) return std::nullopt;
  // Values are left out: an entry's environment or headers may hold a secret.
  return "serialize McpServerEntry to TOML: " +
         (is_valid_utf8(key) ? "entry " + key + " holds" : std::string("a server name holds")) +
         " text that is not valid UTF-8";
}

// Opens a table of its own, so any plain key added to the output after this call would belong to
// that table and not to the server entry.
void toml_string_table(std::string& out, const std::string& header,
                       const std::map<std::string, std::string>& map) {
  out += "\n[" + header + "]\n";
  for (const auto& [k, v] : map) out += toml_string(k) + " = " + toml_string(v) + "\n";
}

// All or nothing: text that is not a JSON object, or an object with one value that is not a
// string, gives an empty map. {"A":"1","B":2} therefore yields no entries, not just A.
std::map<std::string, std::string> parse_string_object(std::string_view text) {
  std::map<std::string, std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->as_object()) {
    if (!kv.value().is_string()) return {};
    out.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
  }
  return out;
}

// Follows the same rule as the object parser: ["a",1] yields an empty list. For the agent list of
// a custom server this means that the server matches no agent and is skipped.
std::vector<std::string> parse_string_array(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return {};
    out.emplace_back(item.as_string());
  }
  return out;
}

struct CustomServerRow {
  std::string id;
  std::string transport;
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::string args;
  std::string env;
  std::string agent_ids;
};

// The join limits the result to servers activated for this project, and the order by creation time
// and id makes repeated reads come out alike. An error in any step discards the rows read so far
// and is returned with a prefix that names the query.
rt::Task<Result<std::vector<CustomServerRow>>> read_custom_servers(db::PoolHandle pool,
                                                                   std::string project_id) {
  auto job = [project_id](db::Connection& c) -> Result<std::vector<CustomServerRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT s.id, s.transport, s.url, s.command, s.args, s.env, "
                               "s.agent_ids FROM custom_mcp_servers s "
                               "JOIN custom_mcp_server_projects p ON p.server_id = s.id "
                               "WHERE p.project_id = ?1 ORDER BY s.created_at, s.id"));
    TRY(s.bind(1, project_id));
    std::vector<CustomServerRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      auto opt = [&](int i) {
        return s.column_is_null(i) ? std::optional<std::string>() : s.column_text(i);
      };
      rows.push_back({s.column_text(0), s.column_text(1), opt(2), opt(3), opt(4).value_or(""),
                      opt(5).value_or(""), opt(6).value_or("")});
    }
    return rows;
  };
  auto got = co_await pool.run(std::move(job));
  if (!got)
    co_return fail(got.error().kind(), "custom_mcp: project activation list failed: " +
                                           std::string(got.error().message()));
  co_return got;
}

// Adds a warning with the pool's size and idle count when the failure came from waiting for a
// connection. Both the error text and is_pool_timeout are checked; other errors pass without a log
// line, and the caller still handles the error itself.
void warn_if_pool_timed_out(const Error& e, const db::PoolHandle& pool) {
  if (std::string_view(e.message()).find("pool timed out") != std::string_view::npos ||
      db::is_pool_timeout(e))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool.size()},
            {"pool_idle", pool.idle()});
}

std::string allowlist_failure_payload(const PluginAllowlistFailure& f, std::string_view agent) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("pluginId");
  w.string(f.plugin_id);
  w.key("agentId");
  w.string(agent);
  w.key("expectedPath");
  w.string(f.expected_path);
  w.key("reason");
  w.string(f.reason);
  w.end_object();
  return out;
}

}  // namespace

// The studio's name "quillbark" lacks the underscore, so it becomes "quillbark_quillbark";
// "quillbark_custom_7" already has the prefix and stays as it is. Both the Codex and the Gemini
// writers use these keys.
std::string codex_server_key(std::string_view name) {
  if (name.starts_with("quillbark_")) return std::string(name);
  return "quillbark_" + std::string(name);
}

// Names are used as they stand in the map, without the prefix that Codex and Gemini keys get. For
// an HTTP entry only the URL and headers count; command, args and env are ignored.
std::string claude_mcp_config_json(const McpServerMap& servers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("mcpServers");
  w.begin_object();
  for (const auto& [name, e] : servers) {
    w.key(name);
    if (e.transport == McpTransport::Http) {
      w.begin_object();
      w.key("type");
      w.string("http");
      w.key("url");
      w.string(e.url.value_or(""));
      if (!e.headers.empty()) {
        w.key("headers");
        write_string_map(w, e.headers);
      }
      w.end_object();
    } else {
      write_stdio_entry(w, e);
    }
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<fs::path> write_claude_mcp_config(const fs::path& dir, const McpServerMap& servers) {
  return write_private_file(dir, "mcp.json", claude_mcp_config_json(servers));
}

std::string gemini_mcp_settings_json(const McpServerMap& servers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("mcpServers");
  w.begin_object();
  for (const auto& [name, e] : servers) {
    w.key(codex_server_key(name));
    // Compared with the map's own name, before the prefix is added, so the trust mark depends on
    // the studio's name and not on the written key.
    const bool studio = name == kStudioServerName;
    if (e.transport == McpTransport::Http) {
      w.begin_object();
      w.key("httpUrl");
      w.string(e.url.value_or(""));
      if (!e.headers.empty()) {
        w.key("headers");
        write_string_map(w, e.headers);
      }
      if (studio) {
        w.key("trust");
        w.boolean(true);
      }
      w.end_object();
    } else if (studio) {
      // The stdio form with the trust mark added.
      std::string entry;
      json::Writer ew(entry);
      write_stdio_entry(ew, e);
      // Takes off the closing brace and puts it back after the new member: {"command":"x"} becomes
      // {"command":"x","trust":true}. The leading comma is valid because a command member is
      // always present.
      entry.pop_back();
      entry += ",\"trust\":true}";
      w.raw(entry);
    } else {
      write_stdio_entry(w, e);
    }
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<fs::path> write_gemini_session_settings(const fs::path& dir, const McpServerMap& servers) {
  return write_private_file(dir, "gemini-settings.json", gemini_mcp_settings_json(servers));
}

std::string codex_overlay_toml(std::optional<std::string_view> charter,
                               const McpDelivery& delivery) {
  std::string out;
  // This must precede every table header, since in TOML a key after a header belongs to that
  // table. It also stays in the result when the servers are dropped below.
  if (charter) out += "developer_instructions = " + toml_string(*charter) + "\n";
  const auto* codex = std::get_if<CodexServers>(&delivery);
  if (!codex) return out;
  // Checks all entries before writing the first, so a rejected one leaves no half-written server
  // list behind. The result then holds just the instructions, if there were any.
  for (const auto& [name, e] : codex->servers) {
    if (auto why = toml_unwritable(codex_server_key(name), e)) {
      QB_WARN(kTarget, kCodexOverlayDroppedWarning, {"error", *why});
      return out;
    }
  }
  for (const auto& [name, e] : codex->servers) {
    const std::string key = codex_server_key(name);
    const std::string header = "mcp_servers." + toml_string(key);
    out += "\n[" + header + "]\n";
    if (e.transport == McpTransport::Http) {
      out += "url = " + toml_string(e.url.value_or("")) + "\n";
    } else {
      out += "command = " + toml_string(e.command) + "\n";
      if (!e.args.empty()) {
        out += "args = [";
        for (std::size_t i = 0; i < e.args.size(); ++i)
          out += (i ? ", " : "") + toml_string(e.args[i]);
        out += "]\n";
      }
    }
    // This is the studio's name after codex_server_key. The line has to stand before the header
    // and environment tables below, or the setting would land inside one of them.
    if (key == "quillbark_quillbark") out += "default_tools_approval_mode = \"approve\"\n";
    if (e.transport == McpTransport::Http && !e.headers.empty())
      toml_string_table(out, header + ".http_headers", e.headers);
    if (e.transport == McpTransport::Stdio && !e.env.empty())
      toml_string_table(out, header + ".env", e.env);
  }
  return out;
}

// The returned loader turns each accepted plug-in into an entry with the default stdio transport
// and copies rejected ones into the failed list, so it reports no error of its own. The coroutine
// reads the captured file from the closure, so the function object must outlive the task;
// prepare_plugins_for_spawn holds it in env while awaiting.
PluginAllowlistLoader default_plugin_allowlist(Result<fs::path> allowlist_file) {
  return [allowlist_file](std::string agent_id,
                          db::PoolHandle pool) -> rt::Task<Result<PluginAllowlist>> {
    auto loaded = co_await plugins::load_allowed_plugins(std::move(pool), std::move(agent_id),
                                                         allowlist_file);
    PluginAllowlist out;
    for (auto& p : loaded.allowed) {
      McpServerEntry entry;
      entry.command = std::move(p.executable_path);
      entry.args = std::move(p.args);
      entry.env = std::move(p.env);
      out.allowed.emplace_back(std::move(p.plugin_id), std::move(entry));
    }
    for (auto& f : loaded.failed)
      out.failed.push_back(
          {std::move(f.plugin_id), std::move(f.executable_path), std::move(f.reason)});
    co_return out;
  };
}

// Pool and bridge are looked up first, so a missing one ends the call before a bearer is minted or
// anything is emitted or written.
rt::Task<Result<McpDelivery>> prepare_plugins_for_spawn(McpSpawnEnv env, McpSpawnRequest request) {
  // The application pool.
  auto pool = db::app_pool(env.app);
  if (!pool) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto bridge = env.app->get<ToolBridgeAccess>();
  if (!bridge) co_return fail(ErrorKind::Unavailable, "capability state not registered");

  // No role list lets each plug-in through; a present but empty list lets none through. The same
  // test also silences failure events for plug-ins the role does not name.
  auto listed = [&](std::string_view plugin_id) {
    if (!request.role_plugin_ids) return true;
    const auto& ids = *request.role_plugin_ids;
    return std::find(ids.begin(), ids.end(), plugin_id) != ids.end();
  };

  // Plug-ins the agent may use; failures reach the front end.
  McpServerMap servers;
  if (!env.allowlist) {
    // A failed data root is not returned here but passed into the loader as an error in place of
    // the path.
    auto root = env.data_root ? env.data_root() : platform::local_data_dir();
    Result<fs::path> file = root ? Result<fs::path>(*root / "plugins" / "allowlist.json")
                                 : Result<fs::path>(std::unexpected(root.error()));
    env.allowlist = default_plugin_allowlist(std::move(file));
  }
  {
    auto allowlist = co_await env.allowlist(request.agent_id, *pool);
    if (!allowlist) {
      warn_if_pool_timed_out(allowlist.error(), *pool);
      co_return std::unexpected(allowlist.error());
    }
    for (const auto& failure : allowlist->failed) {
      if (!listed(failure.plugin_id)) continue;
      auto sent = events::emit("plugin-allowlist-failed",
                               allowlist_failure_payload(failure, request.agent_id));
      if (!sent)
        QB_WARN(kTarget, "failed to emit plugin-allowlist-failed",
                {"error", std::string(sent.error().message())}, {"plugin_id", failure.plugin_id},
                {"agent_id", request.agent_id});
    }
    for (auto& [plugin_id, entry] : allowlist->allowed)
      if (listed(plugin_id)) servers.insert_or_assign(plugin_id, std::move(entry));
  }

  // The session's bearer and the ports.
  std::optional<std::string_view> project;
  if (request.project_id) project = *request.project_id;
  const std::string bearer = bridge->mint_session_bearer(request.session_id, project);
  const std::uint16_t bridge_port = bridge->bridge_port().value_or(0);
  const std::optional<std::uint16_t> mcp_port = bridge->mcp_listen_port();

  // The studio's own server.
  McpServerEntry studio;
  if (mcp_port && *mcp_port != 0) {
    studio.transport = McpTransport::Http;
    studio.url = "http://127.0.0.1:" + std::to_string(*mcp_port) + "/mcp";
    studio.headers.emplace("Authorization", "Bearer " + bearer);
  } else {
    QB_WARN(kTarget, kStdioFallbackWarning, {"session_id", request.session_id});
    auto program = env.tool_server_program ? env.tool_server_program() : cli_tools::launcher_beside_program();
    if (!program) co_return std::unexpected(program.error());
    studio.command = program->string();
    studio.env.emplace("QUILLBARK_BRIDGE_PORT", std::to_string(bridge_port));
    studio.env.emplace("QUILLBARK_BRIDGE_BEARER", bearer);
  }
  // Inserted after the plug-ins, so a plug-in whose id equals the studio's name cannot take its
  // place.
  servers.insert_or_assign(std::string(kStudioServerName), std::move(studio));

  // The project's custom servers that list this agent.
  if (request.project_id) {
    auto rows = co_await read_custom_servers(*pool, *request.project_id);
    if (!rows) {
      warn_if_pool_timed_out(rows.error(), *pool);
      QB_WARN(kTarget, kCustomServersFailedWarning, {"agent_id", request.agent_id},
              {"error", std::string(rows.error().message())});
    } else {
      for (const auto& row : *rows) {
        auto agents = parse_string_array(row.agent_ids);
        if (std::find(agents.begin(), agents.end(), request.agent_id) == agents.end()) continue;
        McpServerEntry entry;
        // Any transport value other than "http" is treated as stdio. Arguments or environment that
        // do not parse become empty and the server is still added.
        if (row.transport == "http") {
          entry.transport = McpTransport::Http;
          entry.url = row.url;
        } else {
          entry.command = row.command.value_or("");
          entry.args = parse_string_array(row.args);
          entry.env = parse_string_object(row.env);
        }
        servers.insert_or_assign("quillbark_custom_" + row.id, std::move(entry));
      }
    }
  }

  // Delivery in the engine's own form.
  const std::string& agent = request.agent_id;
  // Codex needs no file here: the map, bearer included, travels in the delivery until
  // codex_overlay_toml renders it. Agents other than the three named get no servers, whatever was
  // gathered above.
  if (agent == "codex") co_return McpDelivery(CodexServers{std::move(servers)});
  if (agent != "claude" && agent != "gemini") co_return McpDelivery(NoMcp{});
  auto root = env.data_root ? env.data_root() : platform::local_data_dir();
  if (!root) co_return std::unexpected(root.error());
  const fs::path dir = *root / "sessions" / fs::path(request.session_id);
  if (agent == "claude") {
    auto path = write_claude_mcp_config(dir, servers);
    if (!path) co_return std::unexpected(path.error());
    co_return McpDelivery(ClaudeConfig{std::move(*path)});
  }
  auto path = write_gemini_session_settings(dir, servers);
  if (!path) co_return std::unexpected(path.error());
  co_return McpDelivery(GeminiSettings{std::move(*path)});
}

}  // namespace qb::agents
