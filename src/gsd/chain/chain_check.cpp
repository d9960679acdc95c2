/*
 * Runs a chain check from request to settled snapshot. gsd_chain_check_step waits for workspace
 * effects, reads the history if the record cannot say where the chain stands, begins the check on
 * the record, runs it through run_chain_check and settles it under the generation it began with.
 * The record is not locked across a suspension, so what was read before a wait is tested again
 * after it. run_chain_check is also used alone by callers that begin and settle in their own way.
 */
#include "gsd/chain/chain_check.h"

#include <fmt/format.h>

#include "gsd/chain/board_read.h"
#include "gsd/chain/check_runner.h"
#include "gsd/router/command_line.h"
#include "log/log.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";

// Covers only a chain stopped because it did not move or needs input. Such a stop can come while
// the stage's turn or its background tasks are still at work, and a new check would then judge an
// unfinished step.
bool stopped_turn_runs(const ChainRecord& r) {
  const auto* stopped = std::get_if<chain_state::Stopped>(&r.state);
  if (!stopped || !r.current_stage) return false;
  if (!std::holds_alternative<stop::DidNotMove>(stopped->reason) &&
      !std::holds_alternative<stop::NeedsInput>(stopped->reason))
    return false;
  return r.current_stage->turn_running || r.current_stage->background_tasks > 0;
}

bool busy(const ChainRecord& r) {
  return std::holds_alternative<chain_state::Checking>(r.state) ||
         std::holds_alternative<chain_state::Running>(r.state);
}

}  // namespace

rt::Task<void> wait_for_history_writer(std::shared_ptr<ChainRegistry> registry) {
  // Without a history, or with it switched off, there is nothing to wait for.
  if (!registry->history() || !registry->history()->history_enabled()) co_return;
  auto receiver = send_history_barrier(*registry);
  auto wait = receiver.wait();
  (void)co_await rt::with_timeout(std::move(wait), std::chrono::seconds(5));
}

rt::Task<CheckOutcome> run_chain_check(std::shared_ptr<ChainRegistry> registry,
                                       CheckRequest request, bool ask_autonomy) {
  // Captures copies, since the job runs on another thread. The permission level is asked for in
  // here because that call blocks and must stay off the runtime threads.
  auto job = [registry, request, ask_autonomy] {
    CheckOutcome out{run_check_blocking(*registry, request), false};
    if (ask_autonomy && std::holds_alternative<DecidedStep>(out.step.decision))
      if (auto level = registry->services().permission_level_for)
        out.autonomous =
            level(request.project_id, request.check_input) == agents::PermissionLevel::Autonomous;
    return out;
  };
  auto ran = co_await rt::run_blocking(std::move(job));
  // A failed worker becomes an ordinary stop reason, so the caller settles it like any other
  // outcome and the record does not stay in checking.
  if (!ran) {
    QB_ERROR(kTarget, fmt::format("gsd check: the check task failed (project_id={}): {}",
                                  request.project_id, ran.error().message()));
    co_return CheckOutcome{
        StepOutcome{StopReason{stop::RouterFailed{std::string(kCheckStoppedText)}}, false}, false};
  }
  // A manager answer refreshes the board even when the decision is to stop.
  if (ran->step.manager) (void)store_board_read(*registry, request.project_id, *ran->step.manager);
  co_return std::move(*ran);
}

rt::Task<ChainSnapshot> gsd_chain_check_step(std::shared_ptr<ChainRegistry> registry,
                                             std::string project_id, std::string check_input) {
  co_await wait_for_effect_lease(registry, project_id, kEffectLeaseWait);

  const bool refused =
      with_chain_record(*registry, project_id, [](ChainRecord& r) { return stopped_turn_runs(r); });
  if (refused) {
    QB_INFO(kTarget, fmt::format("gsd check: refused, the stopped step's turn still runs "
                                 "(project_id={})",
                                 project_id));
    co_return gsd_chain_snapshot(*registry, project_id);
  }

  // History is needed only when the record is idle and knows neither a current stage nor an
  // origin, as when nothing has run since it was created.
  const bool needs_history = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    return !busy(r) && !r.current_stage && !r.origin_stage_id;
  });
  std::optional<std::string> origin;
  std::optional<GsdCommand> start_command;
  if (needs_history && registry->history()) {
    // Lets queued writes land first, so that a stage that has just finished can be found as the
    // newest row.
    co_await wait_for_history_writer(registry);
    auto history = registry->history();
    // The outer test is for a failed read, the inner one for no row; either leaves the origin
    // empty and the check goes on.
    if (auto id = co_await history->newest_finished_stage_id(project_id); id && *id) origin = **id;
    // Only these two verbs restore a start command: "new-project" is parsed as "/gsd-new-project".
    // Other verbs leave it unset.
    if (auto verb = co_await history->newest_finished_verb(project_id); verb && *verb)
      if (**verb == "new-project" || **verb == "new-milestone")
        if (auto parsed = parse_gsd_command_line("/gsd-" + **verb)) start_command = *parsed;
  }

  struct Begun {
    bool was_busy = false;
    std::optional<CheckRequest> request;
  };
  // The history reads suspended this coroutine, so busy, stage and origin are tested afresh and
  // history fills only what is still missing.
  Begun begun = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    Begun b;
    if (busy(r)) {
      b.was_busy = true;
      return b;
    }
    if (!r.started_step && !r.current_stage && start_command)
      r.started_step = StartedStep{*start_command, true};
    b.request = begin_chain_check(r, registry->admission(), project_id, check_input);
    if (b.request && !r.current_stage && !r.origin_stage_id) {
      r.origin_stage_id = origin;
      // The request was built before the origin was known, so it is set here as well as on the
      // record.
      b.request->origin_stage_id = origin;
    }
    return b;
  });

  if (!begun.request) {
    // A refused begin may have stopped the chain with "gsdBusy", which followers must see. A busy
    // record was not changed, so nothing is published.
    if (!begun.was_busy) publish_chain_snapshot(*registry, project_id);
    co_return gsd_chain_snapshot(*registry, project_id);
  }
  publish_chain_snapshot(*registry, project_id);
  // Copied out before the request is moved into the check, as settling needs it afterwards.
  const std::uint64_t generation = begun.request->step_generation;
  CheckOutcome outcome = co_await run_chain_check(registry, std::move(*begun.request));
  co_return settle_chain_check(*registry, project_id, generation, std::move(outcome.step));
}

}  // namespace qb::gsd
