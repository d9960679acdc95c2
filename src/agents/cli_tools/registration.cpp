/*
 * Builds the arguments with which each agent program adds, shows or removes the quillbark entry,
 * and checks after an add that it took effect. read_back_registration does the check: it asks the
 * program where that is possible, then reads the configuration itself, and stops at the first
 * mismatch with a sentence that says what is wrong. An add therefore counts only when both sources
 * name the expected launcher and the rest of the file's fingerprint check holds.
 */
#include "agents/cli_tools/registration.h"

#include <boost/json.hpp>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/entry_check.h"
#include "agents/cli_tools/fingerprint.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

Result<void> refuse(std::string_view sentence) {
  return fail(ErrorKind::Conflict, std::string(sentence));
}

// Brings the programs' different answers into one ConfigEntry. Claude's plain text yields just the
// command and arguments, Codex nests the entry under "transport", and the remaining case is keyed
// by server name. Output that does not fit gives none, which the caller treats as a mismatch.
std::optional<ConfigEntry> entry_from_get(AgentCli cli, const CliRunOutput& output) {
  if (cli == AgentCli::Claude) {
    auto parsed = parse_claude_get(output.stdout_text);
    if (!parsed) return std::nullopt;
    ConfigEntry entry;
    entry.command = parsed->command;
    entry.args = parsed->args;
    return entry;
  }
  // A byte order mark is not part of JSON, so leading ones are removed from a copy before parsing.
  std::string text = output.stdout_text;
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const bj::object& o = doc->as_object();
  if (cli == AgentCli::Codex) {
    // An answer without a name is accepted; only a different name rules it out.
    if (const auto* name = o.if_contains("name");
        name && name->is_string() && name->as_string() != kServerName) {
      return std::nullopt;
    }
    const auto* transport = o.if_contains("transport");
    if (transport == nullptr) return std::nullopt;
    return entry_from_json(*transport);
  }
  const auto* entry = o.if_contains(kServerName);
  if (entry == nullptr) return std::nullopt;
  return entry_from_json(*entry);
}

}  // namespace

std::optional<std::vector<std::string>> mcp_add_args(AgentCli cli, std::string_view launcher) {
  // The launcher path becomes a command argument as text, so a path that is not valid UTF-8 gives
  // no arguments at all.
  if (!is_valid_utf8(launcher)) return std::nullopt;
  const std::string path(launcher);
  switch (cli) {
    case AgentCli::Claude:
      // The "--" ends the program's own options, so "--connect" is stored as an argument of the
      // launcher.
      return std::vector<std::string>{"mcp",       "add", "-s", "user",
                                      "quillbark", "--",  path, "--connect"};
    case AgentCli::Gemini:
      // The trust flag and the description have to agree with what entry_is_clean expects for
      // Gemini, or the refresh would take fresh entries for changed ones.
      return std::vector<std::string>{"mcp",
                                      "add",
                                      "-s",
                                      "user",
                                      "--trust",
                                      "--description",
                                      "Quillbark project tools",
                                      "quillbark",
                                      path,
                                      "--connect"};
    case AgentCli::Codex:
    case AgentCli::Copilot:
      return std::vector<std::string>{"mcp", "add", "quillbark", "--", path, "--connect"};
    case AgentCli::Cursor:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> mcp_get_args(AgentCli cli) {
  switch (cli) {
    case AgentCli::Claude:
      return std::vector<std::string>{"mcp", "get", "quillbark"};
    case AgentCli::Codex:
    case AgentCli::Copilot:
      return std::vector<std::string>{"mcp", "get", "quillbark", "--json"};
    // Without a get command here, the read-back for these programs rests on the configuration file
    // alone.
    case AgentCli::Gemini:
    case AgentCli::Cursor:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> mcp_remove_args(AgentCli cli) {
  switch (cli) {
    case AgentCli::Claude:
    case AgentCli::Gemini:
      // Names the same user scope as the add, so the entry is looked for where it was written.
      return std::vector<std::string>{"mcp", "remove", "-s", "user", "quillbark"};
    case AgentCli::Codex:
    case AgentCli::Copilot:
      return std::vector<std::string>{"mcp", "remove", "quillbark"};
    case AgentCli::Cursor:
      break;
  }
  return std::nullopt;
}

bool run_succeeded(const CliRunOutput& output) {
  // The code counts only when has_code is set, and a run that timed out fails whatever its code.
  return output.has_code && output.code == 0 && !output.timed_out;
}

std::string cli_failure_text(const CliRunOutput& output) {
  if (output.timed_out) return "The command did not finish in time.";
  // Standard output is the fallback for programs that report errors there and leave standard error
  // blank.
  if (!trim_white_space(output.stderr_text).empty()) return output.stderr_text;
  return output.stdout_text;
}

// Reads line by line: "Command: /a/quillbark-mcp" and "Args: --connect" give that path and one
// argument. The first non-empty command wins, while a later "Args:" line replaces an earlier one.
// Without a command the result is none.
std::optional<ClaudeGetEntry> parse_claude_get(std::string_view stdout_text) {
  ClaudeGetEntry entry;
  bool have_command = false;
  std::size_t at = 0;
  while (at <= stdout_text.size()) {
    const auto nl = stdout_text.find('\n', at);
    const std::string_view line = trim_white_space(
        stdout_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!have_command && line.starts_with("Command:")) {
      entry.command = std::string(trim_white_space(line.substr(8)));
      have_command = !entry.command.empty();
    } else if (line.starts_with("Args:")) {
      entry.args.clear();
      std::string_view rest = line.substr(5);
      // Splits at spaces and tabs with no regard to quotes, so an argument containing a space
      // comes out as two.
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t");
        entry.args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (!have_command) return std::nullopt;
  return entry;
}

// Needs the fingerprint taken before the add. Each refusal is a Conflict error, so only its text
// tells the cases apart.
Result<void> read_back_registration(AgentCli cli, const CliToolsContext& context,
                                    const fs::path& config_path,
                                    std::string_view fingerprint_before) {
  if (auto args = mcp_get_args(cli)) {
    const CliRunOutput output = context.runner.run(cli, *args, cli_run_environment(context, cli));
    if (!run_succeeded(output)) return refuse(cli_failure_text(output));
    auto entry = entry_from_get(cli, output);
    if (!entry || launcher_matches(*entry, context.launcher) != LauncherMatch::Same) {
      return refuse("The CLI reports another command for quillbark.");
    }
  }
  // Done even after a good answer from the program, because the checks below need the stored
  // entry, including fields that the answer may lack.
  auto entry = read_tool_server_entry(cli, config_path);
  if (!entry || !*entry) return refuse("The config holds no quillbark entry.");
  if (launcher_matches(**entry, context.launcher) != LauncherMatch::Same) {
    return refuse("The config holds another command for quillbark.");
  }
  if (check_entry_shape(cli, (*entry)->raw))
    return refuse("The quillbark entry holds a value Quillbark does not write.");
  // A missing approval value is refused just like a different one.
  if (cli == AgentCli::Codex && (*entry)->approval_mode != std::optional<std::string>("approve")) {
    return refuse("The Codex approval value is not set.");
  }
  // Applies only when there is an instructions path for this program; a file that cannot be read
  // counts as a missing block.
  if (auto instructions = copilot_instructions_path(context, cli)) {
    auto present = managed_block_present(*instructions);
    if (!present || !*present) return refuse("The managed instruction block is missing.");
  }
  auto after = config_fingerprint(cli, context);
  // Comes last, and a fingerprint that cannot be taken is treated like one that differs.
  if (!after || *after != fingerprint_before)
    return refuse("Another change was made to the file during the add.");
  return {};
}

}  // namespace qb::cli_tools
