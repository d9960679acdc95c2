/*
 * Adapts the capability functions to command handlers by unwrapping the managed state and giving
 * each one a Result to return.
 */
#include "commands/capability/prompt_commands.h"

#include "capability/prompts.h"

namespace qb::capability {

Result<void> deliver_capability_decision_command(cmd::State<CapabilityState> state,
                                                 std::string prompt_id, std::string decision) {
  // The domain function's own Result is passed through, so its errors reach the front end.
  return deliver_capability_decision(*state, prompt_id, decision);
}

Result<void> capability_host_register_command(cmd::State<CapabilityState> state,
                                              std::string project_id) {
  capability_host_register(*state, project_id);
  // Registering hands back nothing that is checked, so this command reports success.
  return {};
}

Result<void> capability_host_unregister_command(cmd::State<CapabilityState> state,
                                                std::string project_id) {
  capability_host_unregister(*state, project_id);
  return {};
}

}  // namespace qb::capability
