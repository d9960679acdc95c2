#pragma once
// The MCP configuration of one role-bearing session: the studio's own tool
// server (loopback HTTP with the session's bearer, or the quillbark-mcp
// program over stdio), the agent's allowed plug-in servers and the project's
// custom servers, delivered in the form the session's engine reads. Every
// file holding a bearer lives in the session's private folder with mode 0600;
// nothing is written into the user's own agent settings, so two sessions
// started together never see each other's bearer.
//
//   auto delivery = co_await prepare_plugins_for_spawn(env, request);
//   if (auto* claude = std::get_if<ClaudeConfig>(&*delivery)) argv += {"--mcp-config", ...};

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/managed_state.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::capability {
class CapabilityState;
}

namespace qb::agents {

enum class McpTransport { Stdio, Http };

struct McpServerEntry {
  std::string command{};  // empty for HTTP entries
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  McpTransport transport = McpTransport::Stdio;
  std::optional<std::string> url{};
  std::map<std::string, std::string> headers{};
  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

// By server name; inserting a present name replaces its entry.
using McpServerMap = std::map<std::string, McpServerEntry>;

inline constexpr std::string_view kStudioServerName = "quillbark";

// How a session's MCP servers reach its engine.
struct ClaudeConfig {
  std::filesystem::path path;  // sessions/<id>/mcp.json, for --mcp-config
};
struct CodexServers {
  McpServerMap servers;  // written into the per-turn Codex overlay
};
struct GeminiSettings {
  // sessions/<id>/gemini-settings.json, handed to Gemini as its system
  // settings file through GEMINI_CLI_SYSTEM_SETTINGS_PATH.
  std::filesystem::path path;
};
struct NoMcp {};
using McpDelivery = std::variant<NoMcp, ClaudeConfig, CodexServers, GeminiSettings>;

// The tool server counts as attached unless the delivery is none.
inline bool mcp_attached(const McpDelivery& d) {
  return !std::holds_alternative<NoMcp>(d);
}

inline constexpr std::string_view kGeminiSettingsEnv = "GEMINI_CLI_SYSTEM_SETTINGS_PATH";

// "quillbark_{name}" unless the name already begins with "quillbark_".
std::string codex_server_key(std::string_view name);

// {"mcpServers":{...}}: HTTP entries as {"type":"http","url","headers"?},
// stdio entries as {"command","args"?,"env"?}.
std::string claude_mcp_config_json(const McpServerMap& servers);
// Writes mcp.json (0600) into `dir`, creating the folder private when missing.
// Errors: "create session dir {path}: {e}", "write {path}: {e}".
Result<std::filesystem::path> write_claude_mcp_config(const std::filesystem::path& dir,
                                                      const McpServerMap& servers);

// {"mcpServers":{...}} under the Codex server keys: HTTP entries as
// {"httpUrl","headers"?}, stdio entries in their JSON form. Only the studio's
// own server is marked trusted, which Gemini needs to offer its tools.
std::string gemini_mcp_settings_json(const McpServerMap& servers);
Result<std::filesystem::path> write_gemini_session_settings(const std::filesystem::path& dir,
                                                            const McpServerMap& servers);

// The TOML overlay of a Codex role turn: developer_instructions, then one
// mcp_servers table per entry under its Codex server key (HTTP entries carry
// url and http_headers; the studio's entry is approved by default). An entry
// that TOML cannot hold drops the whole server table, with a warning.
std::string codex_overlay_toml(std::optional<std::string_view> charter,
                               const McpDelivery& delivery);

struct PluginAllowlistFailure {
  std::string plugin_id;
  std::string expected_path;
  std::string reason;
};
struct PluginAllowlist {
  std::vector<std::pair<std::string, McpServerEntry>> allowed;  // by plug-in id
  std::vector<PluginAllowlistFailure> failed;
};
using PluginAllowlistLoader =
    std::function<rt::Task<Result<PluginAllowlist>>(std::string agent_id, db::PoolHandle pool)>;

// The real loader: the agent's installed plug-ins held against `allowlist_file`;
// each accepted plug-in becomes a stdio entry running its executable.
PluginAllowlistLoader default_plugin_allowlist(Result<std::filesystem::path> allowlist_file);

struct McpSpawnRequest {
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> project_id{};
  std::optional<std::vector<std::string>> role_plugin_ids{};
};

struct McpSpawnEnv {
  std::shared_ptr<const ManagedState> app;  // pool registry and capability state
  // The agent's plug-in allowlist; plugins/allowlist.json under the data root
  // held against the installed plug-ins by default (default_plugin_allowlist).
  PluginAllowlistLoader allowlist{};
  // The local data root (sessions/<id> is made under it); local_data_dir by default.
  std::function<Result<std::filesystem::path>()> data_root{};
  // quillbark-mcp next to the running program by default.
  std::function<Result<std::filesystem::path>()> tool_server_program{};
};

inline constexpr std::string_view kStdioFallbackWarning =
    "quillbark MCP HTTP host port unavailable — falling back to the stdio sidecar entry";
inline constexpr std::string_view kCodexOverlayDroppedWarning =
    "codex MCP overlay could not be built — composing the per-turn config without the Quillbark "
    "server table (additive, non-fatal)";
inline constexpr std::string_view kCustomServersFailedWarning =
    "prepare_plugins_for_spawn: custom MCP server query failed — spawning without custom servers "
    "(additive, non-fatal)";

// Builds and delivers the session's MCP servers, minting its bearer. An error
// means the session starts without MCP servers.
rt::Task<Result<McpDelivery>> prepare_plugins_for_spawn(McpSpawnEnv env, McpSpawnRequest request);

}  // namespace qb::agents
