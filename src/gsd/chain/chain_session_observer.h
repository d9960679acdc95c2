#pragma once
// The stage chain follows chat sessions: a typed stage command on its way
// into a chat becomes the project's current stage, the chat's events and end
// become the stage's, and a stop asked for marks a stage about to run.
//
//   gsd::register_chain_registry(state, registry);  // at setup

#include <memory>

#include "core/managed_state.h"

namespace qb::gsd {

class ChainRegistry;

// Puts the registry in the managed state and registers its session observer.
// False, with nothing registered, when a registry is already there or the
// state is sealed.
[[nodiscard]] bool register_chain_registry(ManagedState& state,
                                           std::shared_ptr<ChainRegistry> registry);

}  // namespace qb::gsd
