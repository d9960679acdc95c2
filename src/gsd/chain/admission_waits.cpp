/*
 * Connects project chains to the admission table: it starts a chain check under an admission hold,
 * and lets other work wait for effects or for the kit. The waits poll, taking the admission lock
 * for one look at a time and sleeping without it.
 */
#include "gsd/chain/admission_waits.h"

#include <boost/json/object.hpp>

#include "core/decision_trace/decision_trace.h"

namespace qb::gsd {

std::optional<CheckRequest> begin_chain_check(ChainRecord& record,
                                              const std::shared_ptr<GsdAdmission>& admission,
                                              std::string_view project_id,
                                              std::string check_input) {
  // A hold already in the record is used again, since asking for a second one would be refused as
  // busy by the first.
  if (!record.admission_hold) {
    auto hold = take_check_admission(admission, project_id);
    if (!hold) {
      // A kit change stops the chain; any other refusal leaves the record as it was, so the caller
      // can try again.
      if (hold.error() == kRefusedKitChanging) record.state = chain_state::Stopped{stop::GsdBusy{}};
      return std::nullopt;
    }
    record.admission_hold.emplace(std::move(*hold));
  }
  record.state = chain_state::Checking{};
  record.next_step.reset();
  record.origin_stage_id = record.current_stage
                               ? std::optional<std::string>(record.current_stage->stage_id)
                               : std::nullopt;
  record.step_generation += 1;
  record.check_cancel = std::make_shared<rt::CancelToken>();
  // Copied here because the string is moved into the request below.
  record.check_input = check_input;

  CheckRequest request;
  request.project_id = std::string(project_id);
  request.check_input = std::move(check_input);
  if (record.current_stage) {
    request.outcome = record.current_stage->outcome;
    request.background_tasks = record.current_stage->background_tasks;
  }
  request.started_step = record.started_step;
  request.origin_stage_id = record.origin_stage_id;
  request.cancel = record.check_cancel;
  request.step_generation = record.step_generation;
  request.epoch = record.epoch;
  // Without a current stage the request is quiet. With one, a finished turn that still has 2
  // background tasks is not.
  request.quiet = !record.current_stage || (!record.current_stage->turn_running &&
                                            record.current_stage->background_tasks == 0);
  return request;
}

rt::Task<void> wait_for_effect_lease(std::shared_ptr<ChainRegistry> registry,
                                     std::string project_id, std::chrono::milliseconds limit) {
  ChainClock clock = registry->clock();
  const auto start = clock.now();
  GsdAdmission& admission = *registry->admission();
  for (;;) {
    bool busy;
    {
      // The lock ends with this block, as a mutex must not stay held while the coroutine is
      // suspended.
      std::lock_guard lock(admission.mutex);
      busy = effect_busy(admission.table, project_id);
    }
    // Reaching the limit ends the wait just as an idle project does, and the caller is not told
    // which it was.
    if (!busy || clock.now() - start >= limit) break;
    co_await clock.sleep(kAdmissionPoll);
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  // Waits of up to one poll interval are not traced.
  if (waited > kAdmissionPoll) {
    boost::json::object details;
    details["project_id"] = project_id;
    details["waited_ms"] = waited.count();
    decision_trace::record_decision_trace("workspace-effect-lease-wait", std::move(details));
  }
}

bool chain_step_active(ChainRegistry& registry, std::string_view project_id) {
  // The chain state is read before the mutex is taken, in keeping with the order in admission.h:
  // registry lock outside, admission lock inside.
  ChainState state = chain_state_of(registry, project_id);
  if (std::holds_alternative<chain_state::Checking>(state) ||
      std::holds_alternative<chain_state::Running>(state))
    return true;
  GsdAdmission& admission = *registry.admission();
  std::lock_guard lock(admission.mutex);
  return admission.table.checks_in_flight.contains(project_id);
}

rt::Task<std::optional<KitUseLock>> wait_kit_use_lock(std::shared_ptr<ChainRegistry> registry,
                                                      std::string project_id) {
  if (auto lock = take_kit_use_lock(registry->admission(), project_id))
    co_return std::optional<KitUseLock>(std::move(*lock));
  // A running chain step is not waited for; the caller gets nothing at once.
  if (chain_step_active(*registry, project_id)) co_return std::nullopt;

  // One poller per project at a time.
  auto slot = project_gsd_slot(*registry, project_id);
  auto queue = co_await slot->change_queue.lock();
  ChainClock clock = registry->clock();
  // The clock starts once the queue is passed, so time spent behind another poller does not use up
  // kKitUseWait.
  const auto start = clock.now();
  for (;;) {
    // Tried before the time test, so each waiter gets at least one attempt after queueing.
    if (auto lock = take_kit_use_lock(registry->admission(), project_id))
      co_return std::optional<KitUseLock>(std::move(*lock));
    if (chain_step_active(*registry, project_id)) break;
    if (clock.now() - start >= kKitUseWait) break;
    co_await clock.sleep(kAdmissionPoll);
  }
  co_return std::nullopt;
}

}  // namespace qb::gsd
