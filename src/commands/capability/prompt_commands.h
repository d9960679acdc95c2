#pragma once
// The front end's side of permission prompts: answering one, and saying
// which projects a view is open for (only those can be asked about calls of
// external launchers).

#include <string>

#include "capability/capability_state.h"
#include "core/command/args.h"
#include "util/error.h"

namespace qb::capability {

Result<void> deliver_capability_decision_command(cmd::State<CapabilityState> state,
                                                 std::string prompt_id, std::string decision);
Result<void> capability_host_register_command(cmd::State<CapabilityState> state,
                                              std::string project_id);
Result<void> capability_host_unregister_command(cmd::State<CapabilityState> state,
                                                std::string project_id);

}  // namespace qb::capability
