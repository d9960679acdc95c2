#pragma once
// The chain commands of the front end: start a project's chain with the
// user's idea, run the waiting step, check again, stop, read the state,
// subscribe to it, end a subscription, and the fate of a message the user is
// writing in a stage chat (the work itself: gsd/chain/chain_actions.h). A
// start that does not start fails with the JSON text of its refusal
// ({"kind":"busy"} and the like); every other failure is a sentence.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command/args.h"
#include "core/engine/engine_gate.h"
#include "db/pool_registry.h"
#include "gsd/chain/chain_actions.h"
#include "gsd/chain/registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

rt::Task<Result<ChainSnapshot>> gsd_chain_start_project(cmd::State<agents::EngineGate> gate,
                                                        cmd::State<db::PoolRegistry> db,
                                                        cmd::State<ChainRegistry> chain,
                                                        std::string project_id,
                                                        std::string description);
rt::Task<Result<ChainSnapshot>> gsd_chain_run_next(cmd::State<agents::EngineGate> gate,
                                                   cmd::State<db::PoolRegistry> db,
                                                   cmd::State<ChainRegistry> chain,
                                                   std::string project_id,
                                                   std::uint64_t decision_id);
rt::Task<Result<ChainSnapshot>> gsd_chain_check(cmd::State<agents::EngineGate> gate,
                                                cmd::State<db::PoolRegistry> db,
                                                cmd::State<ChainRegistry> chain,
                                                std::string project_id);
rt::Task<Result<ChainSnapshot>> gsd_chain_stop(cmd::State<ChainRegistry> chain,
                                               std::string project_id);
rt::Task<Result<ChainSnapshot>> gsd_chain_state(cmd::State<ChainRegistry> chain,
                                                std::string project_id);
rt::Task<Result<ChainSnapshot>> gsd_chain_subscribe(cmd::State<ChainRegistry> chain,
                                                    std::string project_id, cmd::Channel on_state,
                                                    std::optional<std::string> subscription_id);
rt::Task<Result<void>> gsd_chain_unsubscribe(cmd::State<ChainRegistry> chain,
                                             std::string project_id, std::string subscription_id);
rt::Task<Result<void>> gsd_chain_user_message(cmd::State<ChainRegistry> chain,
                                              std::string project_id, std::string state);

}  // namespace qb::gsd
