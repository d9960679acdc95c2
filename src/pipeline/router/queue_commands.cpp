/*
 * Carries out the front end's actions on a project's queued messages and on the architecture park
 * that can hold that queue. Commands resolve their shared objects through queue_env, and those
 * that change anything then take the engine ticket and keep it in a local until they return. The
 * queue itself sits behind an awaited lock in UserInputQueues, while the park lives in the
 * project's ActivePipeline entry and is reached through visitor calls. Because the two are
 * separate, a command that removes the parked item must also release the park, then persist and
 * mirror the queue so that the front end sees the result.
 */
#include "pipeline/router/queue_commands.h"

#include "agents/input/delivery.h"
#include "core/engine/engine_gate.h"
#include "log/log.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/user_input_queue.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::user_input_queue";

struct QueueEnv {
  std::shared_ptr<UserInputQueues> queues;
  std::shared_ptr<agents::DispatcherMap> live;
  std::shared_ptr<agents::EngineGate> gate;
};

// Fails before any queue work if one of the three shared objects is absent, so the commands can
// dereference all of them without further checks. The shared pointers also keep the objects alive
// across the commands' awaits.
Result<QueueEnv> queue_env(const cmd::AppHandle& app) {
  QueueEnv env{app.state().get<UserInputQueues>(), app.state().get<agents::DispatcherMap>(),
               app.state().get<agents::EngineGate>()};
  if (!env.queues || !env.live)
    return fail(ErrorKind::Unavailable, "no pipeline state registered");
  if (!env.gate) return fail(ErrorKind::Unavailable, "no engine gate registered");
  return env;
}

// The ticket, or the engine-off refusal.
rt::Task<Result<agents::EngineTicket>> pass_gate(std::shared_ptr<agents::EngineGate> gate) {
  // The off state is read only once the ticket is held. Reading it first would leave a gap in
  // which the engine could change state while this call waited for its turn.
  auto ticket = co_await agents::engine_gate_lock(gate);
  if (auto off = agents::engine_off_reason(*gate)) co_return std::unexpected(std::move(*off));
  co_return ticket;
}

// Empties the park's slot and moves its item to the resolved ones.
void release_park(agents::ActivePipeline& e) {
  e.pending_ask.reset();
  // The id has to be recorded before the reset below wipes it. A park without an item id just
  // empties its slot and adds nothing to the resolved set.
  if (e.parked_item_id) e.resolved_park_items.insert(*e.parked_item_id);
  e.parked_item_id.reset();
}

bool architecture_parked(const agents::ActivePipeline& e) {
  return e.pending_ask && e.pending_ask->kind == agents::PendingAskKind::Architectural;
}

// Releases the park only if it is an architecture park about exactly this item. An unknown
// project, another kind of ask, a different item or a park without an id all give false and change
// nothing.
bool release_park_for_item(agents::DispatcherMap& live, const std::string& project_id,
                           const std::string& item_id) {
  return live
      .with_existing(project_id,
                     [&](agents::ActivePipeline& e) {
                       if (!architecture_parked(e) || e.parked_item_id != item_id) return false;
                       release_park(e);
                       return true;
                     })
      .value_or(false);
}

}  // namespace

rt::Task<Result<void>> agent_queue_list(cmd::State<agents::AgentState>, cmd::AppHandle app,
                                        std::string project_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  auto items = co_await queue_snapshot(env.queues, project_id);
  co_await emit_queue_mirror(env.queues, project_id, std::move(items), "list");
  co_return Result<void>{};
}

rt::Task<Result<std::uint64_t>> agent_queue_restore(cmd::State<agents::AgentState>,
                                                    cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  auto live = co_await queue_snapshot(env.queues, project_id);
  // A project with items already queued counts as restored, so calling this command twice is
  // harmless: the second call returns 0.
  if (!live.empty()) {
    QB_INFO(kTarget,
            "user-input queue: restore SKIPPED — the live queue already has items, and a restore "
            "REPLACES it (re-restoring would stamp restored:true onto messages queued in this "
            "session). Idempotent no-op",
            {"project_id", project_id}, {"queue_len", live.size()});
    co_return 0;
  }
  const db::PoolHandle* pool = env.queues->pool();
  if (!pool) {
    QB_WARN(kTarget, "user_input_queue: snapshot_pool not seeded yet, nothing to restore",
            {"project_id", project_id});
    co_return 0;
  }
  CO_ASSIGN_OR_RETURN(auto stored, co_await load_queue(*pool, project_id));
  // Set only while the live queue is still empty: an item queued meanwhile
  // is newer than every stored row and must not be replaced by them.
  bool replaced = false;
  {
    // Loading the rows awaited without this lock, so the emptiness test above may be out of date.
    // Test and assignment now happen under one guard, and a message queued during the load wins
    // over the stored rows.
    auto guard = co_await env.queues->lock.lock();
    auto& queue = env.queues->queues[project_id];
    if (queue.empty()) {
      // Copied rather than moved, because the size of stored is still needed for the log and the
      // return value.
      queue = stored;
      replaced = true;
    }
  }
  if (!replaced) co_return 0;
  if (stored.empty()) co_return 0;
  auto items = co_await queue_snapshot(env.queues, project_id);
  co_await emit_queue_mirror(env.queues, project_id, std::move(items), "restore");
  QB_INFO(kTarget,
          "user-input queue RESTORED from migration 056 (D-08) — every item carries "
          "restored:true and nothing drains until agent_queue_confirm_restored",
          {"project_id", project_id}, {"restored", stored.size()});
  co_return static_cast<std::uint64_t>(stored.size());
}

rt::Task<Result<bool>> agent_queue_cancel(cmd::State<agents::AgentState>, cmd::AppHandle app,
                                          std::string project_id, std::string item_id,
                                          std::optional<bool> drained) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  // Removal comes first, and its error ends the command. A failed removal therefore leaves the
  // park armed and the saved queue as it was.
  CO_TRY(co_await remove_queued_item(env.queues, project_id, item_id));
  const bool released = release_park_for_item(*env.live, project_id, item_id);
  // The drained flag only picks the reason passed along here; the removal and the park release are
  // the same for both uses.
  co_await persist_and_mirror_queue(env.queues, project_id,
                                    drained.value_or(false) ? "drained" : "cancel");
  if (released)
    QB_INFO(kTarget,
            "user-input queue: the cancelled row WAS the parked item, so the architecture park "
            "was released with it (the park never outlives the item it is about)",
            {"project_id", project_id}, {"item_id", item_id});
  // The result says whether a park was released, not whether the item was removed. Removing an
  // ordinary item successfully returns false.
  co_return released;
}

rt::Task<Result<void>> agent_queue_drain_release_attempt(cmd::State<agents::AgentState>,
                                                         cmd::AppHandle app,
                                                         std::string project_id,
                                                         std::string item_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  const unsigned after = env.live
                             ->with_existing(project_id,
                                             [&](agents::ActivePipeline& e) -> unsigned {
                                               auto it = e.drain_attempts.find(item_id);
                                               // Looking up with find keeps an unknown item from
                                               // gaining a counter entry.
                                               if (it == e.drain_attempts.end()) return 0;
                                               // The count is unsigned, so the test stops it
                                               // wrapping: 2 becomes 1, while 0 stays 0.
                                               if (it->second > 0) --it->second;
                                               return it->second;
                                             })
                             .value_or(0);
  QB_INFO(kTarget,
          "user-input queue: released a drain attempt for an offer the renderer could not act on "
          "(WR-08) — the H-5 bound counts real dispatch attempts, not boundaries",
          {"project_id", project_id}, {"item_id", item_id}, {"attempts_after_rollback", after});
  co_return Result<void>{};
}

rt::Task<Result<void>> agent_queue_confirm_restored(cmd::State<agents::AgentState>,
                                                    cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  {
    // The inner block ends the guard before the persist call is awaited, so the lock is not held
    // during that work.
    auto guard = co_await env.queues->lock.lock();
    // Using find here, unlike the index operator in the restore, avoids creating an empty queue
    // for a project that has none.
    if (auto it = env.queues->queues.find(project_id); it != env.queues->queues.end())
      for (auto& item : it->second) item.restored = false;
  }
  co_await persist_and_mirror_queue(env.queues, project_id, "confirm restored");
  co_return Result<void>{};
}

rt::Task<Result<void>> agent_queue_clear_architecture_park(cmd::State<agents::AgentState>,
                                                           cmd::AppHandle app,
                                                           std::string project_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  const bool cleared = env.live
                           ->with_existing(project_id,
                                           [](agents::ActivePipeline& e) {
                                             if (!architecture_parked(e)) return false;
                                             release_park(e);
                                             return true;
                                           })
                           .value_or(false);
  // Runs even when no park was cleared, so a front end showing an outdated hold still receives the
  // current queue.
  co_await persist_and_mirror_queue(env.queues, project_id, "architecture park dismissed");
  const auto queue_len = (co_await queue_snapshot(env.queues, project_id)).size();
  QB_INFO(kTarget,
          "user-input queue: architecture-park RUN ARM (the hold is released and the parked item "
          "is marked resolved; the queued message itself is untouched)",
          {"project_id", project_id}, {"cleared", cleared}, {"queue_len", queue_len});
  co_return Result<void>{};
}

rt::Task<Result<void>> agent_queue_drop_architecture_parked_item(
    cmd::State<agents::AgentState>, cmd::AppHandle app, std::string project_id) {
  CO_ASSIGN_OR_RETURN(QueueEnv env, queue_env(app));
  CO_ASSIGN_OR_RETURN(auto ticket, co_await pass_gate(env.gate));
  // The result is nested: the outer optional is empty if the project has no entry, the inner one
  // if no architecture park is armed or it names no item. Both cases end as a no-op below.
  auto parked = env.live->with_existing(project_id, [](agents::ActivePipeline& e) {
    return architecture_parked(e) ? e.parked_item_id : std::nullopt;
  });
  if (!parked || !*parked) {
    QB_INFO(kTarget, "user-input queue: architecture-park DROP ARM was a no-op (no park armed)",
            {"project_id", project_id});
    co_return Result<void>{};
  }
  const std::string item_id = **parked;
  auto removed = co_await remove_queued_item(env.queues, project_id, item_id);
  if (!removed) {
    // Only the not-found error is tolerated, since the row is then gone as wanted. Any other error
    // returns with the park still armed, so the hold stays as long as its message may still be
    // queued.
    if (!removed.error().message().starts_with(kQueueItemNotFoundPrefix))
      co_return std::unexpected(std::move(removed).error());
    QB_WARN(kTarget,
            "user-input queue: the parked row was already gone when the DROP ARM ran (its own X "
            "won the race). Releasing the park anyway, because a park must never outlive the item "
            "it is about",
            {"project_id", project_id}, {"item_id", item_id});
  }
  // The id is compared again here because the removal awaited in between, and a park that has
  // since moved to another item must not be released.
  const bool released = release_park_for_item(*env.live, project_id, item_id);
  co_await persist_and_mirror_queue(env.queues, project_id, "architecture park dropped");
  const auto queue_len = (co_await queue_snapshot(env.queues, project_id)).size();
  QB_INFO(kTarget,
          "user-input queue: architecture-park DROP ARM (the parked message is removed AND the "
          "hold is released, so the rest of the queue starts moving again)",
          {"project_id", project_id}, {"item_id", item_id}, {"released", released},
          {"queue_len", queue_len});
  co_return Result<void>{};
}

}  // namespace qb::pipeline
