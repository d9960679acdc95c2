#include "agents/child_env.h"

#include <fmt/format.h>
#include <cstdint>
#include <cstdlib>

#include "agents/npm_shim.h"
#include "core/orphan_sweep/orphan_sweep.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "util/text.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "spawn";
constexpr std::size_t kCliIdMaxBytes = 200;

void set_env(process::Command& command, std::string_view name, std::string value) {
  command.env.emplace_back(std::string(name), std::optional<std::string>(std::move(value)));
}

// Decodes one UTF-8 sequence at `at`; an invalid byte reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  int extra = b0 >= 0xF0 && b0 < 0xF8 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (b0 >= 0xF8 || (b0 >= 0x80 && b0 < 0xC0) || at + extra >= text.size()) {
    ++at;
    return b0;
  }
  char32_t cp = extra == 0 ? b0 : b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) {
      ++at;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  at += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// The value between double quotes, its control characters and quotes escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t from = at;
    const char32_t cp = next_code_point(value, at);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_control(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(value.substr(from, at - from));
    }
  }
  return out + "\"";
}

bool has_control(std::string_view value) {
  for (std::size_t at = 0; at < value.size();)
    if (is_control(next_code_point(value, at))) return true;
  return false;
}

}  // namespace

std::vector<EnvPair> acp_child_env(std::string_view session_id) {
  return {{"LC_ALL", "en_US.UTF-8"},
          {"PYTHONUTF8", "1"},
          {"CHCP", "65001"},
          {std::string(kSessionMarkerVariable), std::string(session_id)},
          {std::string(kRunMarkerVariable), own_run_marker()}};
}

AcpCommand acp_command(std::string_view program_name, std::vector<std::string> args,
                       std::vector<EnvPair> env, const cli_tools::ProgramSearch& search) {
  ResolvedProgram resolved = resolve_npm_shim(program_name, search);
  AcpCommand command{std::move(resolved.program), std::move(resolved.leading_args), std::move(env)};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  return command;
}

AcpCommand acp_command(std::string_view program_name, std::vector<std::string> args,
                       std::vector<EnvPair> env) {
  return acp_command(program_name, std::move(args), std::move(env),
                     cli_tools::process_program_search());
}

std::optional<std::string> refreshed_path_env(const cli_tools::ProgramSearch& search) {
  std::optional<std::string> path =
      platform::fresh_path({.etc_dir = search.etc_dir, .env = search.env});
  if (!path && search.env) path = search.env("PATH");
  if (search.managed_node_dir) {
    std::error_code ec;
    // The Linux runtime keeps node and the globally installed programs in bin/.
    fs::path node_dir = *search.managed_node_dir / "bin";
    if (!fs::is_directory(node_dir, ec)) node_dir = *search.managed_node_dir;
    if (fs::is_directory(node_dir, ec))
      return path && !path->empty() ? node_dir.string() + ":" + *path : node_dir.string();
  }
  return path;
}

void apply_refreshed_path(process::Command& command, const cli_tools::ProgramSearch& search) {
  if (auto path = refreshed_path_env(search)) set_env(command, "PATH", std::move(*path));
}

void apply_refreshed_path(process::Command& command) {
  apply_refreshed_path(command, cli_tools::process_program_search());
}

std::optional<std::string> provider_credential_or_none(
    std::string_view provider, const Result<std::optional<std::string>>& read) {
  if (read) return *read;
  QB_WARN(kTarget,
          "provider credential unavailable (keychain read fault) \u2014 degrading to "
          "no-injection for this spawn",
          {"provider", provider}, {"error", read.error().message()});
  return std::nullopt;
}

void agent_cli_env(process::Command& command, std::string_view session_id,
                   const AgentEnvOptions& options) {
  for (auto& [name, value] : acp_child_env(session_id)) set_env(command, name, value);
  if (options.search)
    apply_refreshed_path(command, *options.search);
  else
    apply_refreshed_path(command);
  if (!options.deploys) return;
  const CredentialReader read =
      options.read_credential ? options.read_credential : [](std::string_view entry) {
        return platform::keychain_get(entry);
      };
  if (auto token = provider_credential_or_none("vercel", read("vercel-token")))
    set_env(command, "VERCEL_TOKEN", std::move(*token));
  if (auto token = provider_credential_or_none("supabase", read("supabase-token")))
    set_env(command, "SUPABASE_ACCESS_TOKEN", std::move(*token));
}

std::map<std::string, std::string> shell_turn_env(std::string_view session_id,
                                                  const std::optional<std::string>& path) {
  std::map<std::string, std::string> env{
      {std::string(kSessionMarkerVariable), std::string(session_id)},
      {std::string(kRunMarkerVariable), own_run_marker()}};
  if (path) env["PATH"] = *path;
  return env;
}

std::optional<std::string> check_cli_id(std::string_view text) {
  if (text.starts_with('-'))
    return "begins with a dash: an id that resembles a CLI flag never enters the offered set";
  if (text.size() > kCliIdMaxBytes)
    return fmt::format("longer than the shared {} character slug bound", kCliIdMaxBytes);
  return std::nullopt;
}

std::optional<std::string> check_argv_value(std::string_view label, std::string_view value) {
  if (auto reason = check_cli_id(value))
    return fmt::format("{} {} refused: {}", label, quoted(value), *reason);
  if (has_control(value))
    return fmt::format("{} {} refused: contains a control character", label, quoted(value));
  return std::nullopt;
}

std::optional<std::string> gsd_resume_refusal(bool gsd_stage_start,
                                              const std::optional<std::string>& resume_id) {
  if (gsd_stage_start && resume_id) return "a GSD stage start never resumes a conversation";
  return std::nullopt;
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool role_is_read_only(bool plan_only, const std::optional<std::string>& role,
                       const std::optional<std::string>& fallback_role) {
  std::string_view key;
  if (role) {
    key = trim_white_space(*role);
    if (plan_only || key.empty()) return true;
  } else {
    if (plan_only) return true;
    if (!fallback_role) return false;
    key = *fallback_role;
  }
  switch (role_id_from_seat_key(key).kind()) {
    case RoleId::Kind::Lead:
    case RoleId::Kind::Reviewer:
    case RoleId::Kind::Researcher:
      return true;
    default:
      return false;
  }
}

}  // namespace qb::agents
