#include "commands/install/install_commands.h"

#include <utility>

#include "agents/install/agent_install.h"
#include "core/events/emit.h"
#include "util/json/codec.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

namespace {

void emit_install_phase(std::string_view phase) {
  // A phase that cannot be sent never stops the install.
  (void)events::try_emit_named("agent_install_progress", json::to_string(std::string(phase)));
}

}  // namespace

rt::Task<Result<void>> agent_install_run(cmd::State<cli_tools::CliToolsState> state,
                                         std::string agent_id) {
  install::InstallEnv env = install::process_install_env(state->node_release, emit_install_phase);
  auto running = install::agent_install_run(std::move(agent_id), std::move(env));
  co_return co_await std::move(running);
}

}  // namespace qb::commands
