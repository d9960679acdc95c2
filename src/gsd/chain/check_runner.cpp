/*
 * Carries a begun check from its CheckRequest to a settled chain record. start_check spawns
 * run_check, whose worker job calls run_check_blocking and hands the StepOutcome to
 * settle_chain_check, which turns a Checking record into Waiting or Stopped, publishes the
 * snapshot and writes a trace. A chain stopped at a usage limit gets a timer in recheck_table
 * instead; after the reset time it asks the usage gate and starts a new check. Records are changed
 * inside with_chain_record and the timer table under recheck_mutex, while slow work such as the
 * router step and the gate runs outside both.
 */
#include "gsd/chain/check_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/decision_trace/decision_trace.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/handoff.h"
#include "gsd/router/command_line.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";

std::string_view state_name(const ChainState& state) {
  // Each alternative has to offer a kTag of the same type, because std::visit needs one return
  // type; a new state without it does not compile.
  return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kTag; }, state);
}

std::string_view stop_kind(const StopReason& reason) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTag; }, reason);
}

StepOutcome router_failed(std::string_view detail) {
  // The false means the obligation is not closed, so settle_chain_check keeps the record's output
  // obligation after a check that gave no real answer.
  return StepOutcome{StopReason{stop::RouterFailed{std::string(detail)}}, false};
}

// The step blocks (it runs the router child), so it runs on a blocking
// worker; the task only carries it there and back.
rt::Task<void> run_check(std::shared_ptr<ChainRegistry> registry, CheckRequest request) {
  // The job settles the outcome itself on the worker, so `ran` below tells whether the job ran,
  // not how the check ended. The request is copied in because the error log still reads its
  // project id.
  auto job = [registry, request] {
    StepOutcome outcome = run_check_blocking(*registry, request);
    (void)settle_chain_check(*registry, request.project_id, request.step_generation,
                             std::move(outcome));
  };
  auto ran = co_await rt::run_blocking(std::move(job));
  if (!ran && ran.error().kind() != ErrorKind::Cancelled)
    QB_ERROR(kTarget, fmt::format("gsd check: the check did not run (project_id={}): {}",
                                  request.project_id, ran.error().context()));
}

void usage_trace(ChainRegistry& registry, std::string_view project_id, std::int64_t resets_at,
                 std::string_view outcome) {
  boost::json::object d;
  d["project_id"] = project_id;
  d["resets_at"] = resets_at;
  d["outcome"] = outcome;
  chain_trace(registry, "gsd_usage_reset_recheck", std::move(d));
}

// Holds the registry weakly while it sleeps, so a pending timer does not keep it alive. After
// waking, three questions are asked in order: is the table entry still this timer's, is the chain
// still stopped at a usage limit, and does the gate let the step through. A check starts only when
// all three hold.
rt::Task<void> usage_recheck_timer(ChainClock clock, std::weak_ptr<ChainRegistry> weak,
                                   std::string project_id, std::chrono::milliseconds delay,
                                   std::int64_t resets_at,
                                   std::shared_ptr<std::atomic<bool>> cancelled) {
  co_await clock.sleep(delay);
  auto registry = weak.lock();
  if (!registry || cancelled->load()) co_return;
  {
    // The block ends the lock before the record is read and before the next co_await: a mutex must
    // be unlocked by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(registry->recheck_mutex);
    auto it = registry->recheck_table.find(project_id);
    // The flag pointer serves as the timer's identity. If a re-arm from 1000 to 2000 slips in just
    // after the flag was read above, the entry now holds 2000 and another pointer, and the old
    // timer ends here.
    if (it == registry->recheck_table.end() || it->second.resets_at != resets_at ||
        it->second.timer != cancelled)
      co_return;
    // Drops the flag but keeps the entry with its resets_at, so arming the same reset time again
    // is refused and a later re-arm finds no running timer to cancel.
    it->second.timer.reset();
  }
  struct Stood {
    bool at_limit = false;
    std::string step;
    std::string input;
  };
  // Copies out what the later steps need, because the record may change as soon as the callback
  // returns and must not be referred to across the co_await.
  Stood stood = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    Stood s;
    const auto* stopped = std::get_if<chain_state::Stopped>(&r.state);
    const auto* limit = stopped ? std::get_if<stop::UsageLimit>(&stopped->reason) : nullptr;
    // A stop for another reason counts as moved on, and so does a limit without a remembered
    // input, since there would be nothing to check again with.
    if (!limit || !r.check_input) return s;
    s.at_limit = true;
    // A verb "execute" with phase "3" asks the gate about "execute 3"; an empty phase leaves the
    // bare verb without a trailing space.
    s.step = limit->phase.empty() ? limit->verb : limit->verb + " " + limit->phase;
    s.input = *r.check_input;
    return s;
  });
  if (!stood.at_limit) {
    usage_trace(*registry, project_id, resets_at, "moved-on");
    co_return;
  }
  UsageGate gate = registry->usage_gate();
  auto ask = [gate, project_id, step = stood.step] { return gate(project_id, step); };
  auto answer = co_await rt::run_blocking(std::move(ask));
  // Covers both a worker that did not run the gate and a gate that gave no usable answer. No new
  // timer is armed in either case.
  if (!answer || answer->kind == UsageGateAnswer::Kind::Failed) {
    usage_trace(*registry, project_id, resets_at, "gate-failed");
    co_return;
  }
  if (answer->kind == UsageGateAnswer::Kind::StillOver) {
    usage_trace(*registry, project_id, resets_at, "still-over");
    // The new time must be strictly later, or the recheck could go round on the same limit. With
    // resets_at 1000, an answer of 1000 arms nothing, while 4600 arms a timer due at 4605 seconds.
    if (answer->resets_at && *answer->resets_at > resets_at)
      arm_usage_reset_recheck(*registry, project_id, *answer->resets_at);
    co_return;
  }
  usage_trace(*registry, project_id, resets_at, "checked");
  (void)co_await gsd_chain_check_step(registry, project_id, stood.input);
}

}  // namespace

void chain_trace(ChainRegistry& registry, std::string_view subtype, boost::json::object details) {
  if (auto services = registry.step_services(); services && services->trace) {
    services->trace(subtype, std::move(details));
    return;
  }
  decision_trace::record_decision_trace(subtype, std::move(details));
}

ChainStepRequest step_request_for(ChainRegistry& registry, const CheckRequest& check) {
  auto obligation = with_chain_record(registry, check.project_id,
                                      [](ChainRecord& r) { return r.output_obligation; });
  return chain_step_request(check, obligation);
}

StepOutcome run_check_blocking(ChainRegistry& registry, const CheckRequest& check) {
  // An exception that left this function would skip the settle call in run_check's job and leave
  // the record Checking, so both handlers log and fall through to the failed outcome.
  try {
    auto services = registry.step_services();
    if (!services) return router_failed(kCheckStoppedText);
    return run_chain_step(*services, registry.admission(), step_request_for(registry, check));
  } catch (const std::exception& e) {
    QB_ERROR(kTarget, fmt::format("gsd check: the chain step failed (project_id={}): {}",
                                  check.project_id, e.what()));
  } catch (...) {
    QB_ERROR(kTarget,
             fmt::format("gsd check: the chain step failed (project_id={})", check.project_id));
  }
  return router_failed(kCheckStoppedText);
}

void start_check(std::shared_ptr<ChainRegistry> registry, CheckRequest request) {
  const std::string project_id = request.project_id;
  const std::uint64_t generation = request.step_generation;
  // The record is already Checking at this point and no task would ever finish it, so it is
  // settled here on the caller's thread.
  if (!rt::Runtime::installed()) {
    QB_ERROR(kTarget,
             fmt::format("gsd check: no runtime for the check (project_id={})", project_id));
    (void)settle_chain_check(*registry, project_id, generation,
                             router_failed(kCheckNotStartedText));
    return;
  }
  auto check = run_check(registry, std::move(request));
  (void)registry->spawn(kCheckTaskName, std::move(check));
}

StageMeta stage_meta_of(const DecidedStep& step) {
  StageMeta meta;
  meta.seat = step.seat;
  meta.agent_id = step.agent_id;
  meta.verb = step.verb;
  meta.phase = step.phase;
  meta.phase_name = step.phase_name;
  // This is the agent's command, not the router's command_line; next_step_of carries both.
  meta.command = step.agent_command;
  meta.auto_run = step.auto_run;
  meta.review_lanes = step.review_lanes;
  return meta;
}

NextStep next_step_of(const DecidedStep& step) {
  return NextStep{step.command_line, step.agent_command, step.runtime, step.epoch,
                  stage_meta_of(step)};
}

ChainSnapshot settle_chain_check(ChainRegistry& registry, std::string_view project_id,
                                 std::uint64_t step_generation, StepOutcome outcome) {
  const bool applied = with_chain_record(registry, project_id, [&](ChainRecord& r) {
    // Test and change share one with_chain_record call, so nothing can come between them. An
    // outcome of generation 4 that meets a record at 5 changes nothing, and is neither published
    // nor traced.
    if (!std::holds_alternative<chain_state::Checking>(r.state) ||
        r.step_generation != step_generation)
      return false;
    r.check_cancel.reset();
    // Done before the branches, so a stop can close the obligation just as a decided step can.
    if (outcome.obligation_closed) r.output_obligation.reset();
    if (auto* reason = std::get_if<StopReason>(&outcome.decision)) {
      r.state = chain_state::Stopped{std::move(*reason)};
      r.next_step.reset();
      r.next_step_phase_name.reset();
      return true;
    }
    auto& step = std::get<DecidedStep>(outcome.decision);
    chain_state::Waiting waiting;
    // Each waiting step takes a new id: a counter at 7 gives this step 7 and stands at 8 for the
    // next one.
    waiting.decision_id = r.next_decision_id++;
    // The step is a retry when its command line, after normalizing, equals the command noted in
    // the usage limit memo; without a memo it is not.
    waiting.retry = r.usage_limit_memo && normalized_command_text(r.usage_limit_memo->first) ==
                                              normalized_command_text(step.command_line);
    waiting.command = step.agent_command;
    waiting.seat = step.seat;
    waiting.agent_id = step.agent_id;
    waiting.auto_run = step.auto_run;
    waiting.blocked_by_version = step.blocked_by_version;
    r.state = std::move(waiting);
    r.next_step_phase_name = step.phase_name;
    r.next_step = next_step_of(step);
    return true;
  });
  if (applied) {
    // Runs after the record callback has returned. The snapshot is read anew, so the trace shows
    // the state at this moment, which may already be a later one than was just applied.
    publish_chain_snapshot(registry, project_id);
    ChainSnapshot s = gsd_chain_snapshot(registry, project_id);
    boost::json::object d;
    d["project_id"] = project_id;
    d["state"] = state_name(s.state);
    const auto* stopped = std::get_if<chain_state::Stopped>(&s.state);
    // stop_kind and decision_id are written in each case, as null where they do not apply, so the
    // trace keeps one shape.
    if (stopped)
      d["stop_kind"] = stop_kind(stopped->reason);
    else
      d["stop_kind"] = nullptr;
    if (const auto* w = std::get_if<chain_state::Waiting>(&s.state))
      d["decision_id"] = w->decision_id;
    else
      d["decision_id"] = nullptr;
    chain_trace(registry, "gsd_chain_settled", std::move(d));
  }
  return gsd_chain_snapshot(registry, project_id);
}

void recheck_chain(std::shared_ptr<ChainRegistry> registry, std::string_view project_id) {
  auto request = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    r.epoch += 1;
    std::optional<CheckRequest> begun;
    if (std::holds_alternative<chain_state::Waiting>(r.state) && r.check_input)
      begun = begin_chain_check(r, registry->admission(), project_id, *r.check_input);
    return begun;
  });
  // Published before start_check, which may settle and publish at once when there is no runtime;
  // this order shows the checking state ahead of its outcome.
  publish_chain_snapshot(*registry, project_id);
  if (request) start_check(registry, std::move(*request));
}

void recheck_known_chains(std::shared_ptr<ChainRegistry> registry) {
  std::vector<std::string> ids;
  {
    // Only the ids are copied under the lock, because recheck_chain goes back to the records
    // itself, publishes and may spawn a task.
    std::lock_guard lock(RegistryAccess::records_mutex(*registry));
    for (const auto& [id, record] : RegistryAccess::records(*registry)) ids.push_back(id);
  }
  for (const std::string& id : ids) recheck_chain(registry, id);
}

void arm_usage_reset_recheck(ChainRegistry& registry, std::string_view project_id,
                             std::int64_t resets_at) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::lock_guard lock(registry.recheck_mutex);
  auto it = registry.recheck_table.find(project_id);
  // The same reset time is accepted once, whether its timer still sleeps or has already fired.
  if (it != registry.recheck_table.end() && it->second.resets_at == resets_at) return;
  // Seconds become milliseconds plus 5000, each step clamped at kMax because signed overflow is
  // undefined. A resets_at of 1700 is due at 1705000.
  std::int64_t due = resets_at > kMax / 1000 ? kMax : resets_at * 1000;
  due = due > kMax - 5000 ? kMax : due + 5000;
  const std::int64_t now = registry.unix_now_ms();
  // Leaves an existing entry and its timer untouched.
  if (now >= due) return;
  // The sleep ends as a steady-clock timer, which counts nanoseconds: a reset
  // time further ahead than it can count waits as long as it can.
  constexpr auto kLongestSleep = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration::max());
  const auto delay = std::min(std::chrono::milliseconds(due - now), kLongestSleep);
  // Shared by the timer and its table entry. The timer is spawned before the entry is written, but
  // needs recheck_mutex to look itself up, so it cannot miss the entry.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  (void)registry.spawn("gsd usage reset recheck",
                       usage_recheck_timer(registry.clock(), registry.weak_from_this(),
                                           std::string(project_id), delay, resets_at, cancelled));
  usage_trace(registry, project_id, resets_at, "armed");
  if (it == registry.recheck_table.end())
    it = registry.recheck_table.emplace(std::string(project_id), UsageRecheckEntry{}).first;
  // A timer that has already fired left a null pointer here, so only one still pending is told to
  // stop.
  if (it->second.timer) it->second.timer->store(true);
  it->second = UsageRecheckEntry{resets_at, cancelled};
}

// The callbacks hold the registry weakly, so storing them does not keep it alive; once it is gone,
// each call does nothing.
FollowUps chain_follow_ups(std::weak_ptr<ChainRegistry> weak) {
  FollowUps f;
  f.start_check = [weak](CheckRequest request) {
    if (auto registry = weak.lock()) start_check(registry, std::move(request));
  };
  f.stage_handoff = [weak](CheckRequest request) {
    if (auto registry = weak.lock())
      (void)registry->spawn("gsd stage handoff", stage_handoff(registry, std::move(request)));
  };
  f.stage_stop_cancel = [weak](std::string project_id, std::string stage_id,
                               std::string session_id) {
    if (auto registry = weak.lock())
      spawn_stage_stop_cancel(registry, std::move(project_id), std::move(stage_id),
                              std::move(session_id));
  };
  return f;
}

}  // namespace qb::gsd
