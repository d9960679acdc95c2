/*
 * Decides what happens once an agent's turn is over, in three steps that share one TurnState and
 * must run in order. The drain stores its facts, the boundary check reads them and either stores a
 * board or leaves none, and the settle step acts only when a board is there. That board becomes
 * one ContinuationAction, which run_next_hop sends to an arm: start a card, free an interjection,
 * publish a waiting status, or pass the goal gate. The gate either ends the run through end_run or
 * queues a fix hop and leaves the run open.
 */
#include "agents/turn/settle.h"

#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agents/orchestration/project_reads.h"
#include "agents/status/project_status.h"
#include "agents/turn/teardown_continuation.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/course_model.h"
#include "core/pipeline/handoff_rules.h"
#include "board/course_store.h"
#include "board/ledger/planning_ledger.h"
#include "board/verdict_unpark.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::continuation";

// An empty list gives [] rather than null, so the payload holds an array either way.
boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// A best-effort ledger row; false when it could not be written (the caller
// words the warning).
rt::Task<Result<void>> append_row(const SettleEnv* env, std::string type, std::string actor,
                                  boost::json::object payload) {
  // A missing pool and a refused append both come back as the error of the Result; nothing is
  // logged here.
  auto pool = db::app_pool(env->app);
  if (!pool) co_return std::unexpected(db::app_pool_error(pool.error()));
  auto row = co_await ledger::planning_ledger_append(*pool, env->project_id, std::move(type),
                                                     std::move(actor),
                                                     boost::json::serialize(payload));
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return Result<void>{};
}

// Callers ask this before append_row, so an app running without a database skips the row quietly
// instead of warning about a failed write. A null app counts as not registered.
bool db_registered(const SettleEnv& env) {
  return env.app && env.app->get<db::PoolRegistry>() != nullptr;
}
bool db_registered(const SettleEnv* env) { return db_registered(*env); }

// Reads the old status first because the change event carries both ends; a project with no record
// counts as Idle. The lock is confined to the inner block, so it is released before
// set_project_status is awaited. Without agent state the call does nothing.
rt::Task<void> publish_status(const SettleEnv* env, TileBodyData body) {
  if (!env->agents) co_return;
  auto board = env->agents->statuses;
  ProjectStatus before = ProjectStatus::Idle;
  {
    auto mutex = board->mutex;
    auto guard = co_await mutex->lock();
    if (auto it = board->records.find(env->project_id); it != board->records.end())
      before = it->second.status;
  }
  // Read before body is moved away below, since the event still needs it.
  const ProjectStatus to = body.status();
  std::string project = env->project_id;
  // The event goes out only when set_project_status returns a value, which becomes the event's
  // last field.
  if (auto now = co_await set_project_status(board, project, std::move(body)))
    emit_project_status_changed({project, before, to, *now});
}

void emit_goal_verdict(boost::json::object payload) {
  if (auto sent = events::emit("goal-verdict", boost::json::serialize(payload)); !sent)
    QB_WARN(kTarget, "failed to emit quillbark://goal-verdict", {"error", sent.error().message()});
}

// The status shows the trimmed question, or the fallback text when it is blank, while the ledger
// row keeps the question as asked. For "  Which port? " the user sees "Which port?" and the row
// holds the spaces too. The role, "coder" when the turn had none, is both the row's actor and a
// payload field.
rt::Task<void> needs_you_arm(const SettleEnv* env, const ContinuationAction* action) {
  QB_WARN(kTarget, std::string(kNeedsYouRaisedLine), {"project_id", env->project_id});
  const std::string role = env->role_id.value_or("coder");
  const std::string asked = action->question.value_or("");
  const std::string_view trimmed = trim_white_space(asked);
  const std::string message = trimmed.empty() ? std::string(kNeedsYouFallback) : std::string(trimmed);
  TileBodyData awaiting{AwaitingBody{QuestionBody{message, {}}}};
  co_await publish_status(env, std::move(awaiting));
  QB_WARN(kTarget,
          "watchdog: surfaced NEEDS-YOU (Awaiting) terminal status carrying the trailing question "
          "for a board with no doing card (Req 7, D-11 / WR-02)",
          {"project_id", env->project_id});
  if (db_registered(env)) {
    std::string type = "idle_surfaced";
    boost::json::object payload{{"question", asked}, {"role", role}};
    (void)co_await append_row(env, std::move(type), role, std::move(payload));
  }
}

rt::Task<void> blocked_arm(const SettleEnv* env, const ContinuationAction* action) {
  QB_WARN(kTarget, std::string(kBlockedReviewLine), {"project_id", env->project_id},
          {"card_id", action->card_id.value_or("")});
  // The Blocked (Paused) terminal, never Done.
  TileBodyData paused{PausedBody{std::string(kAwaitingReviewMessage)}};
  co_await publish_status(env, std::move(paused));
}

// Does nothing, not even log, when no continuation is registered, its start hook is empty or the
// action names no card. Otherwise card "c7" gives the prompt "Work on the next card of the board:
// c7." The answer is only logged: a deferred or declined start changes no status here.
rt::Task<void> continue_arm(const SettleEnv* env, const ContinuationAction* action) {
  auto continuation = env->app ? env->app->get<CardContinuation>() : nullptr;
  if (!continuation || !continuation->start || !action->card_id) co_return;
  const RoleId role = action->role.value_or(RoleId::coder());
  const std::string prompt = "Work on the next card of the board: " + *action->card_id + ".";
  const ContinuationAnswer answer = co_await continuation->start(
      env->app, env->session_id, env->project_id, *action->card_id, role, prompt);
  QB_INFO(kTarget, "continuation: next ready card handed to the serial continuation",
          {"project_id", env->project_id}, {"card_id", *action->card_id},
          {"answer", answer == ContinuationAnswer::Dispatched ? "dispatched"
                     : answer == ContinuationAnswer::Deferred ? "deferred"
                                                              : "declined"});
}

}  // namespace

// Newlines go between criteria, not after the last: {"A", "B"} ends in "address:\nA\nB". With an
// empty list the heading line stands alone.
std::string goal_fix_prompt(const std::vector<std::string>& unmet) {
  std::string prompt = "Goal check found unmet criteria. Please address:\n";
  for (std::size_t i = 0; i < unmet.size(); ++i) {
    if (i > 0) prompt += "\n";
    prompt += unmet[i];
  }
  return prompt;
}

std::optional<std::string> settle_skip_reason(bool nothing_drained, bool pipeline_idle,
                                              bool escalation_pending) {
  // The order of the tests sets which reason is reported when several apply. With a hop just
  // drained, a busy pipeline and an escalation pending the answer is "escalation-held"; without
  // the escalation it is "hop-just-released". The last line is reached only when the busy pipeline
  // is the sole obstacle.
  if (nothing_drained && pipeline_idle && !escalation_pending) return std::nullopt;
  if (escalation_pending) return "escalation-held";
  if (!nothing_drained) return "hop-just-released";
  return "turn-running-or-gated-hold";
}

// Every path but the last goes through end_run. A failing verdict returns Parked without it, so
// run_started and the tally stay as they are for a later settle to close.
rt::Task<GoalGate> goal_verdict_gate(SettleEnv env, std::string quality_tier, bool had_cards) {
  std::optional<GoalReading> pending;
  if (env.agents) {
    // The verdict is moved out and erased under one lock, so it is used once: a second settle
    // finds none and takes the no-verdict path. The block holds no co_await, which keeps this
    // plain mutex from being held across a suspension.
    std::lock_guard lock(env.agents->verdicts_mutex);
    if (auto it = env.agents->latest_goal_verdicts.find(env.project_id);
        it != env.agents->latest_goal_verdicts.end()) {
      pending = std::move(it->second);
      env.agents->latest_goal_verdicts.erase(it);
    }
  }
  if (!pending) {
    co_await end_run(env, had_cards);
    co_return GoalGate::RunEnded;
  }
  // The verdict has already been taken and is dropped unread, so on this tier even a "fail" ends
  // the run and queues no fix.
  if (quality_tier == "draft") {
    QB_INFO(kTarget,
            "goal-verdict gate: bypassed (tier=draft) -- writing tier_skipped_goal_check (Phase 119)",
            {"project_id", env.project_id});
    if (db_registered(env)) {
      std::string type = "tier_skipped_goal_check";
      std::string actor = "system";
      boost::json::object payload{{"quality_tier", "draft"}, {"reason", "tier_draft"}};
      auto written = co_await append_row(&env, std::move(type), std::move(actor), std::move(payload));
      if (!written)
        QB_WARN(kTarget, "tier_skipped_goal_check ledger write failed (best-effort, LEDGER-08)",
                {"project_id", env.project_id}, {"error", written.error().message()});
    }
    // The goal reading keeps no criterion ids: the checked list is empty.
    emit_goal_verdict(boost::json::object{{"projectId", env.project_id},
                                          {"verdict", "skipped"},
                                          {"skipReason", "tier_draft"},
                                          {"unmetCriteria", boost::json::array{}},
                                          {"criteriaIdsChecked", boost::json::array{}},
                                          {"criteriaIdsUnmet", boost::json::array{}}});
    co_await end_run(env, had_cards);
    co_return GoalGate::RunEnded;
  }
  // A verdict of "fail" gives the row type "goal_check_fail". The string is copied into
  // append_row, not moved, because the warning below names it again.
  const std::string type = "goal_check_" + pending->verdict;
  if (db_registered(env)) {
    std::string actor = "Reviewer";
    boost::json::object payload{{"criteria_ids_unmet", boost::json::array{}},
                                {"unmet_criteria", text_array(pending->unmet)}};
    auto written = co_await append_row(&env, type, std::move(actor), std::move(payload));
    if (!written)
      QB_WARN(kTarget, "goal-verdict ledger write failed (best-effort, LEDGER-08)",
              {"project_id", env.project_id}, {"event_type", type},
              {"error", written.error().message()});
  }
  // Only the exact word "fail" keeps the run open; any other verdict ends it.
  if (pending->verdict != "fail") {
    co_await end_run(env, had_cards);
    co_return GoalGate::RunEnded;
  }
  QueuedHandoff fix;
  // The target comes from the SmallAuto rule's own route, so the role and the rule id on the hop
  // cannot disagree.
  fix.target_role = RecordRole{pipeline::handoff_rule_route(pipeline::HandoffRuleId::SmallAuto).target};
  fix.trigger_rule_id = pipeline::HandoffRuleId::SmallAuto;
  fix.message = goal_fix_prompt(pending->unmet);
  // A hop waiting in gated_hops makes the idle test in settle_boundary false, so later turn ends
  // are skipped as "turn-running-or-gated-hold" for as long as it waits there.
  if (env.live)
    env.live->with_entry(env.project_id,
                         [&](ActivePipeline& e) { e.gated_hops.push_back(std::move(fix)); });
  // Sent after the hop is queued, so a listener that reacts at once does not get ahead of it.
  emit_goal_verdict(boost::json::object{{"projectId", env.project_id},
                                        {"verdict", "fail"},
                                        {"unmetCriteria", text_array(pending->unmet)}});
  QB_INFO(kTarget, std::string(kGoalFailParkedLine), {"project_id", env.project_id},
          {"unmet_count", pending->unmet.size()});
  co_return GoalGate::Parked;
}

// The status is published on each call, even when the run is already closed; only the trace and
// the ledger row below are limited to the call that closes it.
rt::Task<void> end_run(SettleEnv env, bool had_cards) {
  TileBodyData body = had_cards ? TileBodyData{DoneBody{std::string(kRunCompleteSummary),
                                                        std::string(kStartAnotherTask)}}
                                : TileBodyData{IdleBody{{"Continue?", "What did you build?",
                                                         "Show me the diff"}}};
  co_await publish_status(&env, std::move(body));
  QB_INFO(kTarget, std::string(kSettledTerminalLine), {"project_id", env.project_id},
          {"had_cards", had_cards});
  // One critical section: two settles of one project cannot both close the run.
  bool was_open = false;
  // Taken in the same step that closes the run, so the tally is reported once and cannot leak into
  // the next run's counts.
  std::optional<VerdictTally> tally;
  if (env.live)
    env.live->with_entry(env.project_id, [&](ActivePipeline& e) {
      was_open = e.run_started;
      e.run_started = false;
      e.active_run_id.reset();
      tally = std::exchange(e.verdict_tally, std::nullopt);
    });
  // Also the exit when there is no dispatcher map: was_open then stays false, and neither trace
  // nor row is written.
  if (!was_open) co_return;
  boost::json::object trace{{"project_id", env.project_id},
                            {"had_cards", had_cards},
                            {"recorded", tally.has_value()}};
  // The trace writes null for both counts when there is no tally, whereas the ledger payload
  // further down leaves the two keys out. A reader must handle both forms, and must not take a
  // missing tally for a count of 0.
  trace["verdict_total"] = tally ? boost::json::value(tally->verdict_total) : nullptr;
  trace["verdict_indeterminate"] =
      tally ? boost::json::value(tally->verdict_indeterminate) : nullptr;
  decision_trace::record_decision_trace("verdict_tally", std::move(trace));
  // The trace above does not need the database, so it is recorded before this exit.
  if (!db_registered(env)) co_return;
  boost::json::object payload{{"had_cards", had_cards}};
  if (tally) {
    payload["verdict_indeterminate"] = tally->verdict_indeterminate;
    payload["verdict_total"] = tally->verdict_total;
  }
  std::string type = "run_completed";
  std::string actor = "system";
  auto written = co_await append_row(&env, std::move(type), std::move(actor), std::move(payload));
  if (!written)
    QB_WARN(kTarget, "run_completed ledger write failed (best-effort, D4)",
            {"project_id", env.project_id}, {"error", written.error().message()});
}

// The arms receive pointers to env and action, which live in this coroutine's frame. That holds
// only because each arm is awaited before the frame ends; starting one detached would leave its
// pointers dangling.
rt::Task<void> run_next_hop(SettleEnv env, ContinuationAction action) {
  switch (action.kind) {
    case ContinuationKind::Continue:
      co_await continue_arm(&env, &action);
      break;
    case ContinuationKind::Resume: {
      // The interjection's parked card resumes at its wedge; the wedged-card
      // recovery itself is not built yet.
      bool freed = false;
      if (env.live && action.card_id)
        (void)env.live->with_existing(env.project_id, [&](ActivePipeline& e) {
          // The slot is cleared only for the card being resumed; an interjection parked on another
          // card stays.
          if (e.interjection && e.interjection->card_id == *action.card_id) {
            e.interjection.reset();
            freed = true;
          }
          return 0;
        });
      if (freed)
        QB_INFO(kTarget,
                "interjection: parked milestone card resumed at its wedge -> interjection slot "
                "freed, run-now re-armed (INTJ-02)",
                {"project_id", env.project_id}, {"card_id", *action.card_id});
      break;
    }
    case ContinuationKind::Blocked:
      co_await blocked_arm(&env, &action);
      break;
    case ContinuationKind::NeedsYou:
      co_await needs_you_arm(&env, &action);
      break;
    case ContinuationKind::Settle: {
      // The tier is read on this arm alone, as no other arm uses it. The gate's result can be
      // dropped because its effects, a closed run or a queued hop, are already in place.
      const std::string tier = co_await read_quality_tier(env.app, env.project_id);
      (void)co_await goal_verdict_gate(env, tier, action.had_cards);
      break;
    }
  }
}

namespace {

// Hands the turn to the registered drain hook and keeps its answer for the next two phases.
// Without a hook drain_facts stays as it was. The spawn must have a project_id, which is
// dereferenced without a test here and in the phases that follow.
rt::Task<void> turn_end_drain(const TurnSpawn* spawn_ptr, TurnState* state) {
  const TurnSpawn& spawn = *spawn_ptr;
  auto pipeline = spawn.app ? spawn.app->get<TurnEndPipeline>() : nullptr;
  if (!pipeline || !pipeline->drain) co_return;
  std::optional<RoleId> role;
  if (spawn.role_id) role = parse_role_id(*spawn.role_id);
  std::string project = *spawn.project_id;
  std::string session = spawn.session_id;
  state->teardown.drain_facts =
      co_await pipeline->drain(spawn.app, std::move(project), std::move(session), std::move(role));
}

// Its result is settle_board: set means settle may act, empty means it must not. Clearing it first
// lets each early return below stand for "no continuation" without further work.
rt::Task<void> settle_boundary(const TurnSpawn* spawn_ptr, TurnState* state) {
  const TurnSpawn& spawn = *spawn_ptr;
  const std::string& project = *spawn.project_id;
  const TurnEndDrainFacts& facts = state->teardown.drain_facts;
  state->teardown.settle_board.reset();
  auto live = spawn.app ? spawn.app->get<DispatcherMap>() : nullptr;
  // Idle needs both no running turn and no held hop. A project without an entry, or an app without
  // the map, has nothing in flight and counts as idle.
  const bool idle =
      !live || live->with_existing(project, [](ActivePipeline& e) {
                     return e.turns.empty() && e.gated_hops.empty();
                   }).value_or(true);
  // A round escalation waiting for the user holds the boundary.
  auto pipeline = spawn.app ? spawn.app->get<TurnEndPipeline>() : nullptr;
  // With no hook registered, nothing is taken to be held.
  const bool escalation =
      pipeline && pipeline->escalation_held && pipeline->escalation_held(*spawn.app, project);
  if (auto reason = settle_skip_reason(facts.nothing_drained, idle, escalation)) {
    QB_INFO(kTarget, std::string(kSettleSkippedLine), {"project_id", project},
            {"session_id", spawn.session_id}, {"drained_was_empty", facts.nothing_drained},
            {"pipeline_idle", idle}, {"escalation_pending", escalation}, {"reason", *reason});
    co_return;
  }
  // Placed after the skip test, so a held boundary sends no stop line, and before the database
  // test, so the user is answered even when no board can be read.
  if (facts.stop_notice_due) {
    (void)events::emit("route-answer",
                       boost::json::serialize(boost::json::object{
                           {"projectId", project}, {"lane", "PIPELINE"},
                           {"answer", std::string(kStoppedAsAsked)}}));
    decision_trace::record_decision_trace(
        "disposition", boost::json::object{{"project_id", project},
                                           {"session_id", spawn.session_id},
                                           {"decision", "DoneNoDownstream"},
                                           {"action", "stop-line"},
                                           {"source", "spawn-bound"}});
  }
  auto registry = spawn.app ? spawn.app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget,
            "continuation: DbInstances state not registered; skipping continuation this tick (D-15)",
            {"project_id", project});
    co_return;
  }
  // Must come before the read: the board that settle classifies then reflects whatever this call
  // changed.
  co_await course::unpark_verdict_blocked(registry, project);
  auto board = co_await course::read_course_blob(registry, project);
  if (!board) {
    QB_WARN(kTarget, "continuation: course read failed; skipping continuation this tick (D-15)",
            {"project_id", project}, {"error", board.error().message()});
    co_return;
  }
  // The one place that fills the board, reached only when every test above has passed.
  state->teardown.settle_board = std::move(*board);
}

// Classifies the stored board and runs the matching arm. Two situations override the
// classification, a needs-user ask and a turn with no downstream member, and both end without
// starting another card.
rt::Task<void> settle(const TurnSpawn* spawn_ptr, TurnState* state) {
  const auto& board = state->teardown.settle_board;
  if (!board) co_return;
  const TurnSpawn& spawn = *spawn_ptr;
  SettleEnv env{spawn.app,        spawn.agents,       spawn.app ? spawn.app->get<DispatcherMap>() : nullptr,
                *spawn.project_id, spawn.session_id, spawn.role_id};
  // No map or no entry means no ask is pending, so the normal classification applies.
  const bool needs_user_park =
      env.live && env.live->with_existing(env.project_id, [](ActivePipeline& e) {
                        return e.pending_ask && e.pending_ask->kind == PendingAskKind::NeedsUser;
                      }).value_or(false);
  ContinuationAction action;
  if (needs_user_park) {
    QB_INFO(kTarget,
            "settle-arm (158-04 b): needs-user park armed -> Settle Idle; NOT taking Continue and "
            "NOT re-dispatching (run idles awaiting the user's next send; router resumes on the "
            "next send)",
            {"project_id", env.project_id}, {"session_id", env.session_id});
    // Classified only to learn whether the board had cards. A kind other than Settle already
    // implies one; Settle says so in its own flag. The action is then replaced by a default one
    // that keeps just that answer, so end_run can still choose between done and idle.
    action = choose_continuation(*board, std::nullopt);
    const bool had_cards = action.kind != ContinuationKind::Settle || action.had_cards;
    action = ContinuationAction{};
    action.had_cards = had_cards;
  } else {
    action = choose_continuation(*board, trailing_question(state->recent_events,
                                                           state->turn_text));
    // Only Continue is suppressed; a blocked card or an open question still reaches its arm.
    if (action.kind == ContinuationKind::Continue &&
        state->teardown.drain_facts.no_downstream_member) {
      QB_INFO(kTarget,
              "settle-arm (158-02 b): suppressed done-no-downstream turn -> Settle; NOT taking the "
              "ContinuationAction::Continue card-dispatch branch (FD-11 / D-05: bound wins before "
              "the autonomous nudge)",
              {"project_id", env.project_id}, {"session_id", env.session_id});
      action = ContinuationAction{};
      // Continue was chosen for a card, so the board had at least one and the run ends as done,
      // not idle.
      action.had_cards = true;
    }
  }
  co_await run_next_hop(std::move(env), std::move(action));
}

}  // namespace

// The phase functions are not coroutines themselves: they pass on pointers into the context, so
// the TurnContext must outlive the returned task.
rt::Task<void> turn_end_drain_phase(TurnContext& context) {
  return turn_end_drain(&context.spawn, &context.state);
}
rt::Task<void> settle_boundary_phase(TurnContext& context) {
  return settle_boundary(&context.spawn, &context.state);
}
rt::Task<void> settle_phase(TurnContext& context) { return settle(&context.spawn, &context.state); }

}  // namespace qb::agents::turn
