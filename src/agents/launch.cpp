/*
 * Turns a launch request into a running agent process: the engine's arguments are built, passed
 * through the bypass guard, joined with an environment and spawned. Engines with an npm shim share
 * one command builder, while Claude's launcher resolves its program itself and hands over the
 * charter as a file. The environment is layered, with engine settings last, so the order of the
 * steps decides which value the child sees. Around the launchers stand the steps before and after:
 * resolving a provider endpoint into the request, sending Claude's first message, hiding prompts
 * in logged arguments and choosing a translator for the output lines.
 */
#include "agents/launch.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <system_error>

#include "agents/adapters/claude_stream.h"
#include "agents/adapters/codex_stream.h"
#include "agents/adapters/muse_stream.h"
#include "agents/adapters/stream_lines.h"
#include "agents/bypass_guard.h"
#include "agents/child_control.h"
#include "agents/claude_stdin.h"
#include "agents/npm_shim.h"
#include "agents/provider_base_url.h"
#include "agents/provider_profiles.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/json/parse.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "spawn";

constexpr std::size_t kArgvCeiling = 32766;
constexpr std::size_t kArgvReserve = 2120;
// The budget is 32766 - 2120 = 30646 units for the whole Claude command line. The token limit
// below it is a separate test, counted in bytes.
constexpr std::size_t kArgvBudget = kArgvCeiling - kArgvReserve;
constexpr std::size_t kArgvMaxTokenBytes = 1024;

cli_tools::ProgramSearch search_of(const LaunchOptions& options) {
  return options.search ? *options.search : cli_tools::process_program_search();
}

// An empty reader is replaced by the one for stored keys, so the launchers can call the result
// without testing it.
ProviderKeyReader key_reader(const ProviderKeyReader& reader) {
  if (reader) return reader;
  return [](std::string_view provider) { return read_provider_byo_key(provider); };
}

// Older entries of the same name are removed first, so the last call for a name decides. A null
// value stays in the list as an entry that marks the variable for removal from the child; just
// erasing the entry would let an inherited value through.
void set_env(process::Command& command, std::string name, std::optional<std::string> value) {
  std::erase_if(command.env, [&](const auto& entry) { return entry.first == name; });
  command.env.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// Picks the values that go into Launched::secrets, judged by the ending of the variable's name:
// CURSOR_API_KEY and FACTORY_API_KEY both count. Entries without a value, and values shorter than
// 8 bytes, are left out.
std::vector<std::string> credential_values(const process::Command& command) {
  constexpr std::array<std::string_view, 4> kEndings{"_API_KEY", "_AUTH_TOKEN", "_TOKEN",
                                                     "_BEARER"};
  std::vector<std::string> values;
  for (const auto& [name, value] : command.env) {
    if (!value || value->size() < 8) continue;
    if (std::ranges::any_of(kEndings, [&](std::string_view end) { return name.ends_with(end); }))
      values.push_back(*value);
  }
  return values;
}

namespace {

// The command of an engine started through its npm shim, with the common
// environment; `args` go after the shim's leading arguments.
process::Command npm_command(std::string_view program_name, const std::vector<std::string>& args,
                             const LaunchRequest& request, const LaunchOptions& options) {
  const auto search = search_of(options);
  auto resolved = resolve_npm_shim(program_name, search);
  process::Command command{.program = resolved.program, .args = resolved.leading_args};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = request.working_folder;
  // The base comes first, then the agent's own variables, and the strip runs last so that neither
  // layer can bring a bypass variable back. Launchers set their engine's variables after this
  // function returns.
  command.env = options.base_env;
  auto env_options = options.env;
  // Unless the caller gave the environment step a search of its own, it uses the one that found
  // the program.
  if (!env_options.search) env_options.search = search;
  agent_cli_env(command, request.session_id, env_options);
  strip_bypass_env(command);
  return command;
}

// The secrets are read from the command as it stands here, so credential variables have to be set
// before this call. The args stored in the result are the engine's own, without the leading
// arguments of a shim or shell.
Result<Launched> spawn_launched(const process::Command& command, std::vector<std::string> args) {
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  return Launched{
      .child = std::move(*child), .args = std::move(args), .secrets = credential_values(command)};
}

// A model or resume id that reads as an option (or carries a control
// character) would change what the program does: the resume id comes from the
// caller as given, so both are checked before they reach any command line.
Result<void> check_values(const LaunchRequest& request) {
  if (request.model)
    if (auto refusal = check_argv_value("model", *request.model))
      return fail(ErrorKind::InvalidInput, *refusal);
  if (request.resume_id)
    if (auto refusal = check_argv_value("resume id", *request.resume_id))
      return fail(ErrorKind::InvalidInput, *refusal);
  return {};
}

Result<void> guard(const std::vector<std::string>& args) {
  if (auto refusal = refuse_bypass_argv(args, true)) return fail(ErrorKind::InvalidInput, *refusal);
  return {};
}

// A command shim in any letter case, as the shell launch reads it.
bool is_cmd_path(const fs::path& path) {
  // The extension includes its dot: for claude.CMD it is .CMD, lowered to .cmd and then cut to
  // cmd. The test for an empty extension has to come first, because substr(1) on an empty view
  // throws.
  std::string ext = path.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return !ext.empty() && is_cmd_extension(std::string_view(ext).substr(1));
}

// plan_presenting matters only for a read-only session; a writable one gets acceptEdits whatever
// that flag says.
std::string posture_mode(const LaunchRequest& request) {
  if (!request.read_only) return "acceptEdits";
  return request.plan_presenting ? "plan" : "default";
}

bool is_valid_session_folder(std::string_view id) {
  // The id is used as one folder name under the sessions root. A separator or a dot name would
  // make the path point at another folder, and a NUL byte would end the path early in a system
  // call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

namespace {

// Every spelling a program may take a proxy (or an exception to one) from.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

void drop_anthropic_env(process::Command& command) {
  constexpr std::string_view kPrefix = "ANTHROPIC_";
  // The names are gathered before anything is changed, because set_env alters the list that the
  // second loop walks. Both sources are needed: variables inherited from this process and those
  // already placed in the command.
  std::vector<std::string> names;
  for (const auto& entry : env::entries()) {
    std::string_view text(entry);
    if (text.starts_with(kPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& [name, value] : command.env)
    if (std::string_view(name).starts_with(kPrefix)) names.push_back(name);
  for (const auto& name : names) set_env(command, name, std::nullopt);
}

}  // namespace

// Neither the prompt nor the charter appears here: messages go in through stdin as stream-json,
// and launch_claude_stream adds the charter. The model and resume id are used as given, so
// check_values has to run first.
std::vector<std::string> build_claude_argv(const LaunchRequest& request) {
  // Settings come from no file at all: a project's settings file is one the
  // agents themselves can write, and hooks in it would run without a prompt.
  std::vector<std::string> args = {
      "--print",           "--output-format",    "stream-json",
      "--input-format",    "stream-json",        "--include-partial-messages",
      "--verbose",         "--setting-sources",  "",
      "--permission-mode", posture_mode(request)};
  // A read-only session that is not presenting a plan runs in the default mode, so the editing
  // tools are denied by name. A session in plan mode gets no such list.
  if (request.read_only && !request.plan_presenting)
    for (const char* tool : {"--disallowedTools", "Write", "Edit", "MultiEdit", "NotebookEdit"})
      args.emplace_back(tool);
  if (request.broker_permissions) {
    args.emplace_back("--permission-prompt-tool");
    args.emplace_back("stdio");
  }
  if (request.model) {
    args.emplace_back("--model");
    args.push_back(*request.model);
  }
  if (request.resume_id) {
    args.emplace_back("--resume");
    args.push_back(*request.resume_id);
  }
  if (request.mcp_config_path) {
    args.emplace_back("--mcp-config");
    args.push_back(request.mcp_config_path->string());
  }
  return args;
}

std::vector<std::string> build_codex_argv(const LaunchRequest& request) {
  std::vector<std::string> args = {"exec"};
  // The resume subcommand and its id come directly after exec, ahead of the options: exec resume
  // ID --json for a resumed session, exec --json for a fresh one.
  if (request.resume_id) {
    args.emplace_back("resume");
    args.push_back(*request.resume_id);
  }
  args.emplace_back("--json");
  args.emplace_back("--skip-git-repo-check");
  if (request.model) {
    args.emplace_back("--model");
    args.push_back(*request.model);
  }
  if (request.read_only) {
    // A resumed session gets the same read-only sandbox through a configuration override instead
    // of the --sandbox option. The inner quotes are part of the value, which Codex parses as TOML.
    if (request.resume_id) {
      args.emplace_back("-c");
      args.emplace_back("sandbox_mode=\"read-only\"");
    } else {
      args.emplace_back("--sandbox");
      args.emplace_back("read-only");
    }
  } else {
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  }
  // A lone dash makes Codex read the prompt from stdin, which is why launch_codex_stream pipes it.
  args.emplace_back("-");
  return args;
}

std::vector<std::string> build_gemini_argv(const LaunchRequest& request) {
  std::vector<std::string> args;
  // Gemini reads a dash-led value after "-p" as options of its own (and then
  // refuses the line); joined to the flag it stays the prompt.
  if (request.prompt.starts_with('-')) {
    // The prompt -v becomes the single token --prompt=-v. shell_argv_for_log looks for this joined
    // form only at the front of the list, so it has to stay the first argument.
    args.push_back("--prompt=" + request.prompt);
  } else {
    args = {"-p", request.prompt};
  }
  for (const char* arg : {"--output-format", "stream-json", "--approval-mode",
                          request.read_only ? "default" : "auto_edit", "--skip-trust"})
    args.emplace_back(arg);
  if (request.policy_path) {
    args.emplace_back("--policy");
    args.push_back(request.policy_path->string());
  }
  if (request.model) {
    args.emplace_back("--model");
    args.push_back(*request.model);
  }
  if (request.resume_id) {
    args.emplace_back("--resume");
    args.push_back(*request.resume_id);
  }
  return args;
}

std::vector<std::string> build_cursor_argv(const LaunchRequest& request) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json",
                                   "--stream-partial-output"};
  if (request.model) {
    args.emplace_back("--model");
    args.push_back(*request.model);
  }
  if (!request.read_only) args.emplace_back("--force");
  // A dash-led prompt would be read as options.
  if (request.prompt.starts_with('-')) args.emplace_back("--");
  // The prompt has to stay last: shell_argv_for_log hides the final token for this program, and an
  // argument added after it would leave the prompt readable in the log.
  args.push_back(request.prompt);
  return args;
}

std::vector<std::string> build_droid_argv(const LaunchRequest& request) {
  std::vector<std::string> args = {"exec", request.prompt, "--output-format", "stream-json"};
  // Read-only is expressed by leaving --auto out; there is no separate flag for it here.
  if (!request.read_only) {
    args.emplace_back("--auto");
    args.emplace_back("low");
  }
  if (request.model) {
    args.emplace_back("-m");
    args.push_back(*request.model);
  }
  return args;
}

// Expects the extension in lower case and without its dot, as is_cmd_path prepares it.
bool is_cmd_extension(std::string_view text) {
  return text == "cmd";
}

std::string muse_approval_mode(const std::optional<std::string>& permission_level) {
  // Comparing an absent level with a string is simply false, so a missing level and an unknown one
  // both end at untrusted.
  if (permission_level == "autonomous") return "never";
  if (permission_level == "balanced") return "on-request";
  return "untrusted";
}

std::vector<std::string> muse_exec_args(const MuseLaunchOptions& options) {
  std::vector<std::string> args = {"exec", "--json"};
  if (!options.keep_session_log) args.emplace_back("--no-session-log");
  args.emplace_back("--approval-mode");
  args.push_back(options.approval_mode);
  if (options.echo_provider) {
    args.emplace_back("--provider");
    args.emplace_back("echo");
  }
  // The shell is disabled together with writing, since a shell command could change files on its
  // own.
  if (options.read_only) {
    args.emplace_back("--disable-write");
    args.emplace_back("--disable-shell");
  }
  args.push_back(options.prompt);
  return args;
}

// The session start keeps the log and never uses the echo provider.
std::vector<std::string> build_muse_argv(const LaunchRequest& request) {
  return muse_exec_args({.prompt = request.prompt,
                         .approval_mode = muse_approval_mode(request.permission_level),
                         .read_only = request.read_only,
                         .keep_session_log = true,
                         .echo_provider = false});
}

Result<fs::path> write_claude_charter_file(const fs::path& sessions_root,
                                           std::string_view session_id, std::string_view charter) {
  // The id is checked before any folder is created, so a refused one leaves nothing on disk.
  if (!is_valid_session_folder(session_id))
    return fail(ErrorKind::InvalidInput,
                fmt::format("session id {:?} cannot name a session folder", session_id));
  const fs::path dir = sessions_root / session_id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("create_dir_all {}: {}", dir.string(), ec.message()));
  // The text goes to a temporary name in the same folder and is then renamed over the target. A
  // reader of claude-system.md therefore finds a whole charter, the former or the new one, and not
  // a partly written file.
  const fs::path tmp = dir / "claude-system.md.tmp";
  const fs::path file = dir / "claude-system.md";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(charter.data(), static_cast<std::streamsize>(charter.size()));
    // Closing flushes the buffered bytes, so a write that fails only at that point, as on a full
    // disk, still shows in the stream state tested next.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return fail(ErrorKind::Io,
                  fmt::format("write {}: {}", tmp.string(),
                              std::error_code(errno, std::system_category()).message()));
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    // A second error code keeps the result of this removal from replacing the rename error that
    // the message reports.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(ErrorKind::Io,
                fmt::format("rename {} -> {}: {}", tmp.string(), file.string(), ec.message()));
  }
  return file;
}

std::optional<std::string> claude_argv_budget_check(std::string_view program,
                                                    const std::vector<std::string>& args) {
  std::size_t measure = claude_arg_length(program);
  // Each argument costs its own length plus one for the separator. A total of 30646 passes and
  // 30647 is reported.
  for (const auto& arg : args) measure += claude_arg_length(arg) + 1;
  if (measure > kArgvBudget)
    return fmt::format(
        "claude command line measured {} UTF-16 units against budget {} (ceiling {} minus "
        "reserve {}) -- risks CreateProcessW os error 206",
        measure, kArgvBudget, kArgvCeiling, kArgvReserve);
  // A short command line can still hold one oversized token: 1024 bytes pass, 1025 are reported
  // with the token's index.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].size() > kArgvMaxTokenBytes)
      return fmt::format(
          "claude argv token {} is {} bytes, exceeds CLAUDE_ARGV_MAX_TOKEN_BYTES {} -- charter "
          "text must never ride a single argv token",
          i, args[i].size(), kArgvMaxTokenBytes);
  return std::nullopt;
}

// Charter text is normally passed as a file path, so its size does not count against the command
// line; if the file cannot be written, the text itself goes on the command line and the launch
// continues. The caller receives a child with an open stdin and can pass it to
// send_claude_initialize for the first message.
Result<Launched> launch_claude_stream(const LaunchRequest& request, const LaunchOptions& options) {
  TRY(check_values(request));
  const auto search = search_of(options);
  const fs::path resolved = cli_tools::resolve_agent_program("claude", search);
  process::Command command;
  // A command shim is a script and needs the shell to run it: /D skips the shell's AutoRun
  // commands and /C ends the shell after the call. Claude's arguments are appended after these
  // four.
  if (is_cmd_path(resolved)) {
    command.program = "cmd";
    command.args = {"/D", "/C", "call", resolved.string()};
  } else {
    command.program = resolved.string();
  }

  std::vector<std::string> args = build_claude_argv(request);
  QB_INFO(kTarget, "claude spawn: resolved permission posture", {"agent", "claude"},
          {"readonly", request.read_only}, {"plan_presenting", request.plan_presenting},
          {"broker_permissions", request.broker_permissions},
          {"start", request.resume_id ? "resume" : "fresh"},
          {"permission_level", request.permission_level.value_or("none")},
          {"resolved_permission_mode", posture_mode(request)});

  if (const auto* charter = std::get_if<CharterText>(&request.charter)) {
    // The lambda gives ASSIGN_OR_RETURN its own function to return from. A missing data folder
    // thus takes the same fallback as a failed write instead of ending the launch.
    Result<fs::path> file = [&]() -> Result<fs::path> {
      fs::path root;
      if (options.sessions_root) {
        root = *options.sessions_root;
      } else {
        ASSIGN_OR_RETURN(root, platform::local_data_dir());
        root /= "sessions";
      }
      return write_claude_charter_file(root, request.session_id, charter->text);
    }();
    if (file) {
      args.emplace_back("--append-system-prompt-file");
      args.push_back(file->string());
    } else {
      QB_ERROR(kTarget,
               "claude charter file write failed -- falling back to --append-system-prompt on "
               "argv; a large charter riding argv can make CreateProcessW fail with os error 206",
               {"agent", "claude"}, {"session_uuid", request.session_id},
               {"charter_bytes", charter->text.size()}, {"error", file.error().message()});
      push_claude_system_prompt_args(args, charter->text, std::nullopt);
    }
  }

  // Measured after the charter arguments are added, so charter text that fell back to the command
  // line is counted.
  if (auto over = claude_argv_budget_check(command.program, args))
    QB_ERROR(kTarget, "claude argv budget check failed (spawning anyway): " + *over);

  // The guard has to see the complete list, so nothing may be added to args after this line.
  TRY(guard(args));
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = request.working_folder;
  command.env = options.base_env;
  auto env_options = options.env;
  if (!env_options.search) env_options.search = search;
  agent_cli_env(command, request.session_id, env_options);
  strip_bypass_env(command);
  if (auto probe = env::get("QUILLBARK_RUNTIME_PROBE_FILE"))
    set_env(command, "QUILLBARK_RUNTIME_PROBE_FILE", std::move(*probe));
  if (request.base_url || request.api_key) {
    // Claude Code sends every Anthropic setting it finds in its environment
    // (credentials, custom headers); one inherited from this process would
    // reach the provider's endpoint. The provider's child gets only what its
    // profile sets below.
    drop_anthropic_env(command);
  }
  // The removal above must come before these settings. Run later, it would also mark the
  // provider's own ANTHROPIC_ variables for removal.
  if (request.base_url) set_env(command, "ANTHROPIC_BASE_URL", *request.base_url);
  if (request.https_proxy) {
    // All eight spellings are removed before the one proxy is set. An inherited NO_PROXY could
    // otherwise exempt the provider's host, and a lower-case variant could name another proxy.
    for (const char* name : kProxyVariables) set_env(command, name, std::nullopt);
    set_env(command, "HTTPS_PROXY", *request.https_proxy);
  }
  // The profile may name the variable its key belongs in; without a name the key goes into
  // ANTHROPIC_API_KEY.
  if (request.api_key)
    set_env(command, request.api_key_var.value_or("ANTHROPIC_API_KEY"), *request.api_key);
  command.pipe_stdin = true;
  return spawn_launched(command, std::move(args));
}

Result<Launched> launch_codex_stream(const LaunchRequest& request, const LaunchOptions& options) {
  TRY(check_values(request));
  // Codex would fall back to its default home without CODEX_HOME, so a launch without a turn home
  // is refused before any command is built.
  if (!request.codex_home)
    return fail(ErrorKind::InvalidInput,
                "codex turn home composition failed: the launch carries no turn home");
  auto args = build_codex_argv(request);
  // This text is only for the log. It mirrors the three cases of build_codex_argv and has to
  // change together with them.
  const char* sandbox = !request.read_only  ? "bypass-approvals-and-sandbox"
                        : request.resume_id ? "-c sandbox_mode=read-only"
                                            : "--sandbox read-only";
  QB_INFO(kTarget, "codex spawn: resolved sandbox/approval posture", {"agent", "codex"},
          {"readonly", request.read_only}, {"start", request.resume_id ? "resume" : "fresh"},
          {"permission_level", request.permission_level.value_or("none")},
          {"resolved_sandbox", sandbox});
  TRY(guard(args));
  auto command = npm_command("codex", args, request, options);
  // The home and the SQLite state go to two different folders: the turn's overlay and the shared
  // one.
  set_env(command, "CODEX_HOME", request.codex_home->overlay.string());
  set_env(command, "CODEX_SQLITE_HOME", request.codex_home->shared.string());
  command.pipe_stdin = true;
  return spawn_launched(command, std::move(args));
}

Result<Launched> launch_gemini_stream(const LaunchRequest& request, const LaunchOptions& options) {
  TRY(check_values(request));
  auto args = build_gemini_argv(request);
  TRY(guard(args));
  auto command = npm_command("gemini", args, request, options);
  // Gemini reads its system prompt from the file named in this variable. A charter in another form
  // sets nothing here.
  if (const auto* file = std::get_if<CharterFile>(&request.charter))
    set_env(command, "GEMINI_SYSTEM_MD", file->path.string());
  command.pipe_stdin = true;
  return spawn_launched(command, std::move(args));
}

Result<Launched> launch_cursor_stream(const LaunchRequest& request, const LaunchOptions& options) {
  TRY(check_values(request));
  std::optional<std::string> key = request.engine_key;
  if (!key) {
    // The request's key wins over the stored one. A failed read is not an error at this point,
    // because a signed-in account can take the place of a key.
    auto stored = key_reader(options.read_key)("cursor");
    if (stored) key = std::move(*stored);
  }
  // Refused only when there is no key and the sign-in test is absent or answers no.
  if (!key && !(options.cursor_signed_in && options.cursor_signed_in()))
    return fail(ErrorKind::InvalidInput, "Connect Cursor first (add an API key or sign in).");
  auto args = build_cursor_argv(request);
  TRY(guard(args));
  auto command = npm_command("cursor-agent", args, request, options);
  // Without a key the variable is left alone and the program relies on its sign-in.
  if (key) set_env(command, "CURSOR_API_KEY", *key);
  return spawn_launched(command, std::move(args));
}

Result<Launched> launch_droid_stream(const LaunchRequest& request, const LaunchOptions& options) {
  TRY(check_values(request));
  std::string key;
  if (request.engine_key) {
    key = *request.engine_key;
  } else {
    // There is no sign-in to fall back on here, so a failed read of the stored key ends the
    // launch.
    ASSIGN_OR_RETURN(key, key_reader(options.read_key)("droid"));
  }
  auto args = build_droid_argv(request);
  TRY(guard(args));
  auto command = npm_command("droid", args, request, options);
  set_env(command, "FACTORY_API_KEY", key);
  return spawn_launched(command, std::move(args));
}

Result<Launched> launch_muse_stream(const LaunchRequest& request, const LaunchOptions& options) {
  auto args = build_muse_argv(request);
  TRY(guard(args));
  auto command = npm_command("muse", args, request, options);
  set_env(command, "MUSE_NO_AUTO_UPDATE", "1");
  set_env(command, "MUSE_LOGIN", "0");
  // Muse signs in with its own account; a Meta key in this process's
  // environment, however it is spelled, must not reach it.
  auto is_meta_key = [](std::string_view name) {
    // Only the candidate's letters are raised, as the name compared with is already in upper case:
    // meta_api_key and Meta_Api_Key both match, and a longer name does not.
    return std::ranges::equal(name, std::string_view("META_API_KEY"), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == b;
    });
  };
  // Entries already in the command are erased first, whatever their spelling. Variable names are
  // case-sensitive here, so each inherited spelling then gets its own removal entry, and the
  // upper-case name gets one even when it was not found.
  std::erase_if(command.env, [&](const auto& entry) { return is_meta_key(entry.first); });
  for (const auto& entry : env::entries()) {
    std::string_view var(entry);
    auto name = var.substr(0, var.find('='));
    if (is_meta_key(name)) command.env.emplace_back(std::string(name), std::nullopt);
  }
  command.env.emplace_back("META_API_KEY", std::nullopt);
  return spawn_launched(command, std::move(args));
}

// Starts a shell that exits at once with status 0. It uses the same spawn call as the agents but
// needs no installed engine, key or environment.
Result<process::Child> spawn_noop_sentinel() {
  process::Command command{.program = "/bin/sh", .args = {"-c", "exit 0"}};
  command.pipe_stdin = true;
  return process::Child::spawn(command);
}

Result<AnthropicEndpoint> resolve_anthropic_endpoint(
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model,
    const std::optional<std::string>& custom_base_url, bool custom_base_url_confirmed,
    const ProviderKeyReader& read_key, const HostResolver& resolve_host) {
  // The checks run in order: provider, model, base URL, then key. An unknown provider or a refused
  // URL therefore ends the call before any key is read.
  if (!provider_id)
    return fail(ErrorKind::InvalidInput, "anthropic-compat session requires a providerId");
  const ProviderProfile* profile = find_provider_profile(*provider_id);
  if (profile == nullptr)
    return fail(ErrorKind::InvalidInput,
                fmt::format("unknown provider profile '{}'", *provider_id));
  AnthropicEndpoint endpoint;
  ASSIGN_OR_RETURN(endpoint.model, check_provider_model(*provider_id, model));
  ASSIGN_OR_RETURN(CheckedBaseUrl base_url,
                   check_custom_base_url(profile->base_url, custom_base_url,
                                         custom_base_url_confirmed, resolve_host));
  // The URL and its pins come out of the same check and describe the same endpoint.
  endpoint.base_url = std::move(base_url.url);
  endpoint.pins = std::move(base_url.pins);
  ASSIGN_OR_RETURN(endpoint.api_key, key_reader(read_key)(*provider_id));
  endpoint.api_key_var = profile->env_key_name;
  return endpoint;
}

// Setting the base URL or the key also makes launch_claude_stream drop inherited Anthropic
// variables. The pins are not carried into the request, so a caller that needs them has to take
// them before moving the endpoint in.
void apply_anthropic_endpoint(LaunchRequest& request, AnthropicEndpoint endpoint) {
  request.model = std::move(endpoint.model);
  request.base_url = std::move(endpoint.base_url);
  request.api_key_var = std::move(endpoint.api_key_var);
  request.api_key = std::move(endpoint.api_key);
}

std::string write_claude_initialize() {
  return claude_stdin_line(initialize_message());
}

boost::asio::awaitable<Result<Launched>> send_claude_initialize(Launched launched,
                                                                std::string session_id,
                                                                std::string no_stdin_text) {
  auto input = std::make_shared<boost::asio::writable_pipe>(launched.child.take_stdin());
  // The caller's text is the error reported when the child has no open stdin; a failed write
  // replaces it with its own message.
  std::string failure = std::move(no_stdin_text);
  if (input->is_open()) {
    auto written = co_await write_claude_stdin_line(input, write_claude_initialize());
    if (written) {
      // The open pipe is handed back with the child, so later messages use the same stdin.
      launched.input = std::move(input);
      co_return std::move(launched);
    }
    failure = "write initialize handshake to stdin: " + written.error().message();
  }
  // The child is torn down before the error is returned, so a failed handshake does not leave an
  // agent running that the caller has no handle to.
  co_await teardown_agent_child(launched.child, std::move(session_id));
  co_return fail(ErrorKind::Io, std::move(failure));
}

std::vector<std::string> claude_argv_for_log(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  // The bound leaves out the last token, so a flag with no value after it is left as it is. Only
  // the inline charter flag matches; the file variant carries just a path and stays readable.
  for (std::size_t i = 0; i + 1 < copy.size(); ++i)
    if (copy[i] == "--append-system-prompt") {
      copy[i + 1] = fmt::format("<charter elided, {} bytes>", copy[i + 1].size());
      // Steps over the replaced value so that it is not examined as a flag itself.
      ++i;
    }
  return copy;
}

std::vector<std::string> shell_argv_for_log(const std::vector<std::string>& args,
                                            std::string_view program) {
  std::vector<std::string> copy = args;
  auto elided = [](std::size_t n) { return fmt::format("<prompt elided, {} bytes>", n); };
  if (program == "gemini" || program == "copilot") {
    // This is the joined form that build_gemini_argv uses for a dash-led prompt. For
    // --prompt=-hello the token has 15 bytes and the flag 9, so the log shows --prompt=<prompt
    // elided, 6 bytes>.
    constexpr std::string_view kPrompt = "--prompt=";
    if (!copy.empty() && copy.front().starts_with(kPrompt)) {
      copy.front() = std::string(kPrompt) + elided(copy.front().size() - kPrompt.size());
      return copy;
    }
    // In the split form the token after the first -p is hidden; a -p with nothing after it changes
    // nothing.
    auto p = std::ranges::find(copy, "-p");
    if (p != copy.end() && p + 1 != copy.end()) *(p + 1) = elided((p + 1)->size());
  } else if (program == "cursor-agent" && !copy.empty()) {
    copy.back() = elided(copy.back().size());
  }
  return copy;
}

bool is_image_only_agent(AgentId agent) {
  return agent == AgentId::Codex;
}

LineTranslator line_translator(AgentId agent) {
  // Keeps a line that its translator gave no event for: valid JSON becomes an Unknown event with
  // the parsed value, and other text becomes an unparsed-line event, so the line is not lost.
  auto or_unknown = [](std::optional<events::AgentEvent> event, std::string_view line) {
    if (event) return std::move(*event);
    auto parsed = json::parse(line);
    if (parsed) return events::AgentEvent(events::Unknown{std::move(*parsed)});
    return unparsed_line_event(line);
  };
  switch (agent) {
    case AgentId::Claude:
    case AgentId::AnthropicCompat:
      // The helper is captured by value because the returned function outlives this call.
      return [or_unknown](std::string_view line) {
        return or_unknown(translate_claude_line(line), line);
      };
    case AgentId::Codex:
      return [or_unknown](std::string_view line) {
        return or_unknown(translate_codex_line(line), line);
      };
    case AgentId::Gemini:
      return translate_gemini_stream_line;
    case AgentId::Cursor:
      return translate_cursor_stream_line;
    case AgentId::Droid:
      return translate_droid_stream_line;
    case AgentId::Copilot:
      return translate_copilot_json_line;
    case AgentId::Muse:
      return translate_muse_line;
    // An agent without a case of its own is read as emitting native event lines.
    default:
      return translate_native_event_line;
  }
}

}  // namespace qb::agents
