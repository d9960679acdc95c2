#pragma once
// Turning an npm-installed agent program into what to start. On Linux npm
// installs a real executable or a symbolic link to the package script, whose
// "#!/usr/bin/env node" line the kernel follows: those start directly (with
// the managed Node folder first on the child's PATH, see child_env.h). A
// Windows command shim ("claude.cmd") that reaches us is read instead and
// replaced by node plus the package script, so that no command interpreter
// re-parses the agent's arguments.
//
//   auto resolved = resolve_npm_shim("gemini");
//   command.program = resolved.program;
//   command.args = resolved.leading_args;   // then the agent's own arguments

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_tools/runner.h"

namespace qb::agents {

struct ResolvedProgram {
  std::string program;
  // Empty, or the one script a shim runs.
  std::vector<std::string> leading_args;
  friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;
};

// Never fails: anything unexpected gives the plain resolution without
// leading arguments.
ResolvedProgram resolve_npm_shim(std::string_view name);
ResolvedProgram resolve_npm_shim(std::string_view name, const cli_tools::ProgramSearch& search);

// Reads a command shim's text (found at `shim_path`) into node and the script.
ResolvedProgram resolve_shim_text(const std::filesystem::path& shim_path, std::string_view text);

// "%dp0%" and "%~dp0" become the shim folder, "%NAME%" of each collected
// variable its value, and doubled backslashes single ones.
std::string expand_shim_path(std::string_view text, std::string_view shim_dir,
                             const std::map<std::string, std::string>& variables);

// Whether `name` is found on the fresh PATH (absolute entries only).
bool where_probe(std::string_view name, const cli_tools::ProgramSearch& search);
bool where_probe(std::string_view name);

}  // namespace qb::agents
