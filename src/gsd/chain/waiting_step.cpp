/*
 * Carries out a confirmed waiting decision by checking the project again first, and reduces a
 * chain snapshot to a status. The record is read and the check begun in one step under the record;
 * the check itself is then awaited outside it. Its outcome either starts the stage, when it names
 * the step that was confirmed, or is settled as the chain's new result. The resulting snapshot is
 * compared with the decision asked for, so that a step held up by an active lease comes back as an
 * error.
 */
#include "gsd/chain/waiting_step.h"

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/stage_start.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {

// A project with no entry in the lease table counts as having no active lease. The admission mutex
// is held for the whole scan, so callers must not already hold it.
bool active_lease(GsdAdmission& admission, std::string_view project_id) {
  std::lock_guard lock(admission.mutex);
  auto it = admission.table.leases.find(project_id);
  if (it == admission.table.leases.end()) return false;
  for (const auto& [id, marks] : it->second)
    if (marks.active) return true;
  return false;
}

}  // namespace

rt::Task<std::expected<ChainSnapshot, std::string>> run_waiting_step(
    std::shared_ptr<ChainRegistry> registry, std::string project_id, std::string project_folder,
    std::uint64_t decision_id) {
  // Awaited before the record is read, so the decision is judged on the state after the wait.
  co_await wait_for_effect_lease(registry, project_id, kEffectLeaseWait);

  struct Decided {
    bool tried = false;
    std::optional<CheckRequest> request;
    std::optional<NextStep> confirmed;
  };
  Decided d = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    Decided out;
    const auto* waiting = std::get_if<chain_state::Waiting>(&r.state);
    if (!waiting) return out;
    // A waiting record with another decision id, or with no next step, is still checked, but
    // nothing is confirmed, so that run can only settle and never start a stage.
    if (r.next_step && waiting->decision_id == decision_id) {
      // Leaves tried false and no request: no check runs and the current snapshot is returned.
      if (!waiting->blocked_by_version.empty()) return out;
      out.confirmed = r.next_step;
    }
    out.tried = true;
    out.request = begin_chain_check(r, registry->admission(), project_id, project_folder);
    return out;
  });
  if (d.tried && !d.request) publish_chain_snapshot(*registry, project_id);

  ChainSnapshot snapshot;
  if (!d.request) {
    snapshot = gsd_chain_snapshot(*registry, project_id);
  } else {
    publish_chain_snapshot(*registry, project_id);
    // Copied now because the request is moved into the check, while both values are needed
    // afterwards.
    const std::uint64_t generation = d.request->step_generation;
    const std::uint64_t epoch = d.request->epoch;
    CheckOutcome outcome = co_await run_chain_check(registry, std::move(*d.request));
    const auto* step = std::get_if<DecidedStep>(&outcome.step.decision);
    NextStep named = step ? next_step_of(*step) : NextStep{};
    // The epoch of a decision is the record's when it was decided; the step
    // itself is what must not have changed.
    if (d.confirmed) named.epoch = d.confirmed->epoch;
    if (step && d.confirmed && named == *d.confirmed && step->blocked_by_version.empty()) {
      auto factory = registry->services().stage_host_factory;
      StageStartRequest start{project_id,
                              project_folder,
                              step->command_line,
                              stage_meta_of(*step),
                              StartToken{generation, epoch, outcome.step.obligation_closed},
                              factory ? factory() : nullptr,
                              step->milestone_state};
      snapshot = co_await start_gsd_stage(registry, std::move(start));
    } else {
      snapshot = settle_chain_check(*registry, project_id, generation, std::move(outcome.step));
    }
  }

  // Still waiting on the same decision means that nothing started; without an active lease the
  // plain snapshot is returned instead.
  const auto* still = std::get_if<chain_state::Waiting>(&snapshot.state);
  if (still && still->decision_id == decision_id &&
      active_lease(*registry->admission(), project_id)) {
    if (background_only(*registry->admission(), project_id))
      co_return std::unexpected(
          std::string(kBackgroundTasksPrefix) +
          "A Claude Code chat on this project still runs background tasks that it started. Stop "
          "them in that chat, or close the chat, then try again.");
    co_return std::unexpected(std::string(kSendBackPrefix) +
                              ". the agent is still working on sent-back notes");
  }
  co_return snapshot;
}

ChainStatus chain_status_of(const ChainSnapshot& snapshot) {
  if (const auto* stopped = std::get_if<chain_state::Stopped>(&snapshot.state)) {
    if (const auto* limit = std::get_if<stop::UsageLimit>(&stopped->reason))
      return chain_status::UsageLimit{limit->resets_at, limit->account, limit->verb, limit->phase};
    return chain_status::Other{};
  }
  if (std::holds_alternative<chain_state::Idle>(snapshot.state)) return chain_status::Idle{};
  if (std::holds_alternative<chain_state::Checking>(snapshot.state))
    return chain_status::Checking{};
  if (std::holds_alternative<chain_state::Running>(snapshot.state)) return chain_status::Running{};
  // The branches above have returned for the other states handled here; std::get throws if the
  // state is not Waiting.
  const auto& waiting = std::get<chain_state::Waiting>(snapshot.state);
  if (!snapshot.next_step) return chain_status::Other{};
  return chain_status::Waiting{waiting.decision_id, snapshot.next_step->verb,
                               snapshot.next_step->phase, waiting.agent_id};
}

}  // namespace qb::gsd
