/*
 * Adapts front-end calls to the chain code. Starting, running a step and checking first resolve
 * the project's folder through the engine gate and the pool registry, and a failure there is
 * answered before the chain is touched. The remaining commands need only the chain registry and go
 * straight to it. Work that takes chain.shared() receives a shared handle, while reading,
 * subscribing and unsubscribing borrow the registry by reference.
 */
#include "commands/gsd/chain_commands.h"

#include "gsd/chain/chain_actions.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/project_folder.h"
#include "gsd/chain/waiting_step.h"
#include "util/json/codec.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

rt::Task<Result<ChainSnapshot>> gsd_chain_start_project(cmd::State<agents::EngineGate> gate,
                                                        cmd::State<db::PoolRegistry> db,
                                                        cmd::State<ChainRegistry> chain,
                                                        std::string project_id,
                                                        std::string description) {
  // The id is passed without a move because the start below still needs it; moving it here would
  // hand the chain an emptied string.
  auto folder = co_await gsd_project_folder(gate.shared(), db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  auto start = start_chain_project(chain.shared(), std::move(project_id), folder->folder,
                                   std::move(description));
  co_return co_await std::move(start);
}

rt::Task<Result<ChainSnapshot>> gsd_chain_run_next(cmd::State<agents::EngineGate> gate,
                                                   cmd::State<db::PoolRegistry> db,
                                                   cmd::State<ChainRegistry> chain,
                                                   std::string project_id,
                                                   std::uint64_t decision_id) {
  auto folder = co_await gsd_project_folder(gate.shared(), db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  auto ran =
      co_await run_waiting_step(chain.shared(), project_id, folder->folder.string(), decision_id);
  // A refused step reports bare text, so it is wrapped as InvalidInput here; a folder failure
  // above keeps the error it came with.
  if (!ran) co_return fail(ErrorKind::InvalidInput, std::move(ran.error()));
  co_return std::move(*ran);
}

rt::Task<Result<ChainSnapshot>> gsd_chain_check(cmd::State<agents::EngineGate> gate,
                                                cmd::State<db::PoolRegistry> db,
                                                cmd::State<ChainRegistry> chain,
                                                std::string project_id) {
  auto folder = co_await gsd_project_folder(gate.shared(), db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  co_return co_await gsd_chain_check_step(chain.shared(), project_id, folder->folder.string());
}

rt::Task<Result<ChainSnapshot>> gsd_chain_stop(cmd::State<ChainRegistry> chain,
                                               std::string project_id) {
  co_return stop_chain(chain.shared(), std::move(project_id));
}

rt::Task<Result<ChainSnapshot>> gsd_chain_state(cmd::State<ChainRegistry> chain,
                                                std::string project_id) {
  co_return gsd_chain_snapshot(*chain, project_id);
}

rt::Task<Result<ChainSnapshot>> gsd_chain_subscribe(cmd::State<ChainRegistry> chain,
                                                    std::string project_id, cmd::Channel on_state,
                                                    std::optional<std::string> subscription_id) {
  // The callback holds its own copy of the channel, since it is handed on to the chain and must
  // not refer to this coroutine's frame. Its bool tells the caller whether the snapshot was
  // accepted by the channel: a failed send yields false, not an error.
  auto deliver = [on_state](const ChainSnapshot& snapshot) {
    return on_state.try_send_json(json::to_string(snapshot)).has_value();
  };
  // The answer is itself a snapshot or a failure, separate from what later goes through the
  // channel.
  co_return follow_chain_state(*chain, project_id, std::move(deliver), std::move(subscription_id));
}

rt::Task<Result<void>> gsd_chain_unsubscribe(cmd::State<ChainRegistry> chain,
                                             std::string project_id, std::string subscription_id) {
  // The command answers success whatever this call finds, so the front end cannot learn from it
  // whether the subscription was still there.
  end_chain_subscription(*chain, project_id, subscription_id);
  co_return Result<void>{};
}

rt::Task<Result<void>> gsd_chain_user_message(cmd::State<ChainRegistry> chain,
                                              std::string project_id, std::string state) {
  co_return note_chain_user_message(chain.shared(), std::move(project_id), state);
}

}  // namespace qb::gsd
