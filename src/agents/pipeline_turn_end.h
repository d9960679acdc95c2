#pragma once
// How a cancelled session's turn leaves its project's live pipeline. The
// pipeline registers the one ender at start-up; without it a cancel stops
// only the session.

#include <functional>
#include <memory>
#include <string>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents {

class AgentState;

// The cancel hands over its own agent state and application state, from
// which the ender builds the drain of the hops the end releases.
struct PipelineTurnEnd {
  using End = std::function<rt::Task<void>(std::shared_ptr<AgentState> agents,
                                           std::shared_ptr<const ManagedState> app,
                                           std::string session_id)>;
  End end;
};

}  // namespace qb::agents
