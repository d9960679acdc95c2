#pragma once
// Starting an agent program for one role turn: its command line, environment,
// working folder and standard streams, per engine. A launch ends with a
// running child or an error and keeps no state; the child belongs to the
// caller (who puts it in the session's job and reaps it, child_control.h).
//
//   LaunchRequest request{.working_folder = worktree, .session_id = id, ...};
//   ASSIGN_OR_RETURN(Launched launched, launch_claude_stream(request));
//   record(claude_argv_for_log(launched.args));
//   CO_ASSIGN_OR_RETURN(launched, co_await send_claude_initialize(std::move(launched), id, text));
//   auto translate = line_translator(AgentId::Claude);
//
// Every argument list passes the bypass guard before a process exists.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "agents/provider_base_url.h"
#include "core/agent_ids/agent_id.h"
#include "core/events/agent_event.h"
#include "util/error.h"
#include "util/net/pinned_tunnel.h"
#include "util/process/child.h"

namespace qb::agents {

// The role's system prompt as session start composed it. The Claude launch
// reads the text form, the Gemini launch the file form; each ignores the other.
struct CharterText {
  std::string text;
};
struct CharterFile {
  std::filesystem::path path;
};
using Charter = std::variant<std::monostate, CharterText, CharterFile>;

// The per-turn Codex home: `overlay` becomes CODEX_HOME, `shared` CODEX_SQLITE_HOME.
struct CodexHomePaths {
  std::filesystem::path overlay;
  std::filesystem::path shared;
};

struct LaunchRequest {
  std::filesystem::path working_folder{};
  std::string session_id{};
  // Empty when session start has none; Cursor, Droid, Muse and Gemini carry
  // it on the command line.
  std::string prompt{};
  std::optional<std::string> model{};
  std::optional<std::string> resume_id{};
  bool read_only = false;
  // Claude only.
  bool plan_presenting = false;
  bool broker_permissions = false;
  // "careful", "balanced" or "autonomous"; logged by Claude and Codex, the
  // posture of Muse.
  std::optional<std::string> permission_level{};
  // Claude only: an Anthropic-compatible endpoint and its key.
  std::optional<std::string> api_key{};
  std::optional<std::string> base_url{};
  std::optional<std::string> api_key_var{};  // ANTHROPIC_API_KEY when absent
  // Claude only: the one HTTPS proxy the program may use (a pinned tunnel);
  // every proxy setting it would inherit is removed.
  std::optional<std::string> https_proxy{};
  std::optional<std::filesystem::path> mcp_config_path{};
  Charter charter{};
  // Gemini only.
  std::optional<std::filesystem::path> policy_path{};
  // Cursor CURSOR_API_KEY, Droid FACTORY_API_KEY.
  std::optional<std::string> engine_key{};
  // Codex only; a Codex launch without one is refused.
  std::optional<CodexHomePaths> codex_home{};
};

// Reads the stored key of a provider (read_provider_byo_key by default).
using ProviderKeyReader = std::function<Result<std::string>(std::string_view provider_id)>;

struct LaunchOptions {
  // Program lookup and the fresh PATH; this process's when absent.
  std::optional<cli_tools::ProgramSearch> search{};
  // Applied to the command before the launch's own variables (tests confine
  // the child to a private home this way).
  std::vector<std::pair<std::string, std::optional<std::string>>> base_env{};
  // Credential reads of the common environment.
  AgentEnvOptions env{};
  // Folder holding the per-session folders; local_data_dir()/"sessions" when absent.
  std::optional<std::filesystem::path> sessions_root{};
  ProviderKeyReader read_key{};
  // Looks up a custom base URL's host; the system's lookup when empty.
  HostResolver resolve_host{};
  // Cursor's sign-in probe, asked only when no Cursor key is stored; without
  // one Cursor counts as not connected.
  std::function<bool()> cursor_signed_in{};
};

struct Launched {
  process::Child child;
  // The arguments exactly as passed, without the program.
  std::vector<std::string> args;
  // Claude's standard input once send_claude_initialize wrote to it.
  std::shared_ptr<boost::asio::writable_pipe> input{};
  // The tunnel the program reaches its checked endpoint through; it must
  // live as long as the program.
  std::shared_ptr<net::PinnedTunnel> tunnel{};
  // The credentials set in the program's environment, which the program may
  // print (an `env` tool call) and its transcript must not keep.
  std::vector<std::string> secrets{};
};

// The values of the credential variables (names ending "_API_KEY",
// "_AUTH_TOKEN", "_TOKEN" or "_BEARER") a command sets, each 8+ characters.
std::vector<std::string> credential_values(const process::Command& command);

// The argument lists alone, made without touching the disk.

// Claude's arguments before the charter (the charter placement needs the disk).
std::vector<std::string> build_claude_argv(const LaunchRequest& request);
std::vector<std::string> build_codex_argv(const LaunchRequest& request);
std::vector<std::string> build_gemini_argv(const LaunchRequest& request);
std::vector<std::string> build_cursor_argv(const LaunchRequest& request);
std::vector<std::string> build_droid_argv(const LaunchRequest& request);
std::vector<std::string> build_muse_argv(const LaunchRequest& request);

// What one `muse exec` run is asked to do.
struct MuseLaunchOptions {
  std::string prompt;
  // "untrusted", "on-request" or "never".
  std::string approval_mode = "untrusted";
  bool read_only = false;
  bool keep_session_log = true;
  bool echo_provider = false;
};
// exec --json [--no-session-log] --approval-mode M [--provider echo]
// [--disable-write --disable-shell] PROMPT
std::vector<std::string> muse_exec_args(const MuseLaunchOptions& options);
// Whether a program's extension (without its dot) makes the launch start it
// through the command interpreter: exactly "cmd"; case counts.
bool is_cmd_extension(std::string_view text);
// "never" for "autonomous", "on-request" for "balanced", else "untrusted".
std::string muse_approval_mode(const std::optional<std::string>& permission_level);

// Claude Code, also pointed at an Anthropic-compatible endpoint.
Result<Launched> launch_claude_stream(const LaunchRequest& request,
                                      const LaunchOptions& options = {});
Result<Launched> launch_codex_stream(const LaunchRequest& request,
                                     const LaunchOptions& options = {});
Result<Launched> launch_gemini_stream(const LaunchRequest& request,
                                      const LaunchOptions& options = {});
// Reads the stored Cursor key itself; without one, asks the sign-in probe.
Result<Launched> launch_cursor_stream(const LaunchRequest& request,
                                      const LaunchOptions& options = {});
// Reads the stored Droid key itself; a failed read ends the launch.
Result<Launched> launch_droid_stream(const LaunchRequest& request,
                                     const LaunchOptions& options = {});
Result<Launched> launch_muse_stream(const LaunchRequest& request,
                                    const LaunchOptions& options = {});

// The child that stands in for the missing program of an HTTP engine: exits at once.
Result<process::Child> spawn_noop_sentinel();

struct AnthropicEndpoint {
  std::string model;
  std::string base_url;
  std::string api_key_var;
  std::string api_key;  // never logged
  // The addresses a custom host was judged by; empty for the profile's URL.
  std::vector<http::PinnedHost> pins{};
};

// The provider, model, base URL and key of an anthropic-compat session, checked
// in that order; the first failure is the launch's error.
Result<AnthropicEndpoint> resolve_anthropic_endpoint(
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model,
    const std::optional<std::string>& custom_base_url, bool custom_base_url_confirmed,
    const ProviderKeyReader& read_key = {}, const HostResolver& resolve_host = {});

// Fills the request's model, base URL, key variable and key from the endpoint.
void apply_anthropic_endpoint(LaunchRequest& request, AnthropicEndpoint endpoint);

// The first line a Claude child reads: an initialize request with a fresh id.
std::string write_claude_initialize();

// Writes write_claude_initialize's line to the child's standard input and
// answers the launch, its input now kept in it. A child without one, or a
// failed write, is reaped before the error comes back.
boost::asio::awaitable<Result<Launched>> send_claude_initialize(Launched launched,
                                                                std::string session_id,
                                                                std::string no_stdin_text);

// The charter after "--append-system-prompt" replaced by its size.
std::vector<std::string> claude_argv_for_log(const std::vector<std::string>& args);
// The prompt of a terminal-parity command line replaced by its size.
std::vector<std::string> shell_argv_for_log(const std::vector<std::string>& args,
                                            std::string_view program);

// Why the Claude command line risks exceeding the system's limit, or none.
std::optional<std::string> claude_argv_budget_check(std::string_view program,
                                                    const std::vector<std::string>& args);

// Codex makes images only in this build.
bool is_image_only_agent(AgentId agent);
inline constexpr std::string_view kImageOnlyRefusal =
    "In this beta, Codex makes images only. Choose Claude Code for chats and seats.";

// Each engine's output line turned into exactly one event.
using LineTranslator = std::function<events::AgentEvent(std::string_view line)>;
LineTranslator line_translator(AgentId agent);

// Writes the charter to "claude-system.md" in the session's folder (through a
// temporary file and a rename); the path, or why not.
Result<std::filesystem::path> write_claude_charter_file(const std::filesystem::path& sessions_root,
                                                        std::string_view session_id,
                                                        std::string_view charter);

}  // namespace qb::agents
