#pragma once
// What every agent child gets on top of the environment it inherits, and the
// checks a value passes before it reaches an agent's command line.
//
//   process::Command command{.program = program, .args = args};
//   agent_cli_env(command, session_id, {.deploys = turn_deploys});
//   if (auto refusal = check_argv_value("model", model)) return fail(*refusal);
//
// The session marker (QUILLBARK_SESSION_ID) is what finds an agent's
// processes again at teardown and after a crash; it is set on every child.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/cli_tools/runner.h"
#include "util/error.h"
#include "util/process/child.h"

namespace qb::agents {

using EnvPair = std::pair<std::string, std::string>;

struct AcpCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvPair> env;
};

// LC_ALL, PYTHONUTF8, CHCP and QUILLBARK_SESSION_ID, in this order.
std::vector<EnvPair> acp_child_env(std::string_view session_id);

// The program as resolve_npm_shim gives it, its leading arguments before `args`.
AcpCommand acp_command(std::string_view program_name, std::vector<std::string> args,
                       std::vector<EnvPair> env);
AcpCommand acp_command(std::string_view program_name, std::vector<std::string> args,
                       std::vector<EnvPair> env, const cli_tools::ProgramSearch& search);

// Reads one credential-store entry (keychain_get by default).
using CredentialReader = std::function<Result<std::optional<std::string>>(std::string_view entry)>;

struct AgentEnvOptions {
  // Only a turn that deploys gets the hosting tokens (VERCEL_TOKEN,
  // SUPABASE_ACCESS_TOKEN): every other child, read-only roles and
  // third-party model endpoints included, has no business holding them.
  bool deploys = false;
  CredentialReader read_credential{};
  // Where the managed Node folder and the fresh PATH come from.
  std::optional<cli_tools::ProgramSearch> search{};
};

// Sets the environment of a stream-launched agent child on `command`.
void agent_cli_env(process::Command& command, std::string_view session_id,
                   const AgentEnvOptions& options = {});

// The PATH for agent and tool children: the fresh PATH (else this process's),
// with the managed Node runtime's folder in front when it exists on disk, so
// that a script starting with "#!/usr/bin/env node" finds that runtime. None
// when there is neither a PATH nor a managed runtime.
std::optional<std::string> refreshed_path_env(const cli_tools::ProgramSearch& search);

// Sets PATH to refreshed_path_env when it gives one; otherwise leaves it inherited.
void apply_refreshed_path(process::Command& command);
void apply_refreshed_path(process::Command& command, const cli_tools::ProgramSearch& search);

// The secret of a successful read; a failed read is logged and gives none,
// so the spawn goes on without that variable.
std::optional<std::string> provider_credential_or_none(
    std::string_view provider, const Result<std::optional<std::string>>& read);

// QUILLBARK_SESSION_ID, and PATH when one is given.
std::map<std::string, std::string> shell_turn_env(std::string_view session_id,
                                                  const std::optional<std::string>& path);

// Why `text` may not stand as an id on an agent command line, or none.
std::optional<std::string> check_cli_id(std::string_view text);

// Why `value` may not go into an argument list, or none. Labels in use:
// "model" and "resume id".
std::optional<std::string> check_argv_value(std::string_view label, std::string_view value);

std::optional<std::string> gsd_resume_refusal(bool gsd_stage_start,
                                              const std::optional<std::string>& resume_id);

// The text trimmed of white space at both ends, or none when nothing remains.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

// Lead, reviewer and researcher run read-only; a blank role does too.
bool role_is_read_only(bool plan_only, const std::optional<std::string>& role,
                       const std::optional<std::string>& fallback_role);

}  // namespace qb::agents
