#pragma once
// What keeps an autonomous project accountable: while Night Mode is on, the
// high-risk tools are parked for the morning (a night-log row) instead of
// run; every high-risk tool that does run unattended gets a control-log row,
// "started" before it runs and "ran" or "failed" after. Neither record can
// stop or change a call: a failure to write one is logged and swallowed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/autonomous_escape.h"
#include "capability/capability_state.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::capability {

// True when the call was parked (Night Mode on and the tier AlwaysConfirm);
// its night-log row is then written.
rt::Task<bool> park_for_night(std::shared_ptr<CapabilityState> state,
                              std::optional<std::string> project_id, std::string tool,
                              agents::CapabilityTier tier);

// The new act's id, or none when no row was written.
rt::Task<std::optional<std::int64_t>> start_autonomous_act(std::shared_ptr<CapabilityState> state,
                                                           std::optional<std::string> project_id,
                                                           std::string tool);

// Closes a started act as "ran" or "failed"; an act is finished once at most.
rt::Task<void> finish_autonomous_act(std::shared_ptr<CapabilityState> state, std::int64_t act_id,
                                     bool ok);

}  // namespace qb::capability
