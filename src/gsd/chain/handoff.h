#pragma once
// After a stage turn: the handoff runs the chain check of a finished stage and,
// when the project runs autonomously, starts the next stage at once; the stop
// cancel cancels a stage session's turn that a stop overtook while the stage
// was starting. Stage stop now is the workspace's lane stop of a GSD stage.

#include <memory>
#include <string>

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/registry.h"
#include "util/rt/task.h"

namespace qb {
class ManagedState;
}

namespace qb::gsd {

rt::Task<void> stage_handoff(std::shared_ptr<ChainRegistry> registry, CheckRequest request);

rt::Task<void> stage_stop_cancel(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                 std::string stage_id, std::string session_id);
void spawn_stage_stop_cancel(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                             std::string stage_id, std::string session_id);

// True when the stop was applied or was already under way; false when there
// is no such running stage.
rt::Task<bool> gsd_stage_stop_now(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                  std::string stage_id);
rt::Task<bool> gsd_stage_stop_now(std::shared_ptr<const ManagedState> app, std::string project_id,
                                  std::string stage_id);

}  // namespace qb::gsd
