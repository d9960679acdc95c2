/*
 * Builds what a command runs in: the given paths are moved into the context, the home override
 * stays unset, and the runner forwards straight to run_agent_cli and agent_cli_installed.
 * lock_wait is not named here, so it keeps its default of 10000 ms.
 */
#include "agents/cli_tools/context.h"

namespace qb::cli_tools {

CliRunner production_cli_runner() {
  return CliRunner{
      .run = [](AgentCli cli, const std::vector<std::string>& args,
                const EnvPairs& env) { return run_agent_cli(cli, args, env); },
      .installed = [](AgentCli cli) { return agent_cli_installed(cli); },
  };
}

CliToolsContext production_cli_tools_context(CliToolsPaths paths) {
  return CliToolsContext{
      .data_dir = std::move(paths.data_dir),
      .home_dir = std::move(paths.home_dir),
      .launcher = std::move(paths.launcher),
      .home_override = std::nullopt,
      .env = platform::process_env_reader(),
      .runner = production_cli_runner(),
      .dev_build = paths.dev_build,
  };
}

std::shared_ptr<CliToolsState> cli_tools_state(const ManagedState& state) {
  return state.get<CliToolsState>();
}

}  // namespace qb::cli_tools
