/*
 * Writes one decision to the planning ledger as a detached step beside the running turn. The flow
 * is linear: check that a database is registered, hydrate the decision's reference, fetch the
 * pool, build the payload, append the row. A missing database or a failed append ends in a logged
 * warning instead of an error to the caller, and the completion event is set on each of these ways
 * out.
 */
#include "agents/turn/early_decision_flush.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "board/ledger/planning_ledger.h"
#include "db/pool_registry.h"
#include "log/log.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";

// Sets the event however the flush ends.
struct SetOnExit {
  std::shared_ptr<rt::AsyncEvent> done;
  explicit SetOnExit(std::shared_ptr<rt::AsyncEvent> event) : done(std::move(event)) {}
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;
  ~SetOnExit() {
    if (done) done->set();
  }
};

}  // namespace

rt::Task<void> flush_decision_early(std::shared_ptr<const ManagedState> app,
                                    std::string project_id, std::string actor,
                                    TurnDecisionRecord decision,
                                    std::shared_ptr<decision_trace::SessionLog> session_trace,
                                    std::string session_id, std::shared_ptr<rt::AsyncEvent> done) {
  // Stands before the first exit, so its destructor covers every co_return and an exception too.
  SetOnExit finished{std::move(done)};
  if (!app || !app->get<db::PoolRegistry>()) {
    QB_WARN(kTarget, kEarlyFlushNoDbText, {"project_id", project_id});
    co_return;
  }
  // The hydration consumes this copy; project_id itself is still needed for the ledger target and
  // the warnings.
  std::string project = project_id;
  TurnDecisionRecord hydrated = co_await hydrate_decision_reference(
      std::move(decision), app, std::move(project), kDecisionDetailCap, std::move(session_trace),
      std::move(session_id), false);
  auto pool = db::app_pool(app);
  if (!pool) {
    QB_WARN(kTarget, kEarlyFlushFailedText, {"project_id", project_id},
            {"error", std::string(db::kAppDbNotInitializedText)});
    co_return;
  }
  // Must come before the append, which moves actor away.
  std::string payload = decision_payload_json(actor, hydrated);
  std::string event = "decision";
  std::string target = project_id;
  auto appended = co_await ledger::planning_ledger_append(*pool, std::move(target), std::move(event),
                                                          std::move(actor), std::move(payload));
  if (appended) co_return;
  // A pool timeout logs the pool's size and idle count first, then the general failure warning as
  // well.
  if (db::is_pool_timeout(appended.error()))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool->size()},
            {"pool_idle", pool->idle()});
  QB_WARN(kTarget, kEarlyFlushFailedText, {"project_id", project_id},
          {"error", appended.error().message()});
}

}  // namespace qb::agents::turn
