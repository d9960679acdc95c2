/*
 * Decides what the end of a stage's turn does to the chain. A result event is mapped by
 * stage_turn_outcome_of and given to apply_stage_outcome, while end_stage_turn handles a session
 * that ended and applies a result held back until then. The outcome is decided under the registry
 * lock and only noted in AfterOutcome; traces, spawned tasks, publishing and follow-up checks come
 * after the lock is released. A finished turn may be held, or followed by a description or a nudge
 * in the same session, and the tasks doing that come back through apply_stage_outcome when no
 * further turn will follow. The marks on the current stage and the ids in the record keep each of
 * these detours from repeating.
 */
#include "gsd/chain/stage_turn_end.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "art/style_guide_state.h"
#include "bible/concept_sections.h"
#include "core/command/refusal.h"
#include "core/decision_trace/decision_trace.h"
#include "gsd/chain/admission_waits.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_start.h"
#include "gsd/chain/turn_state.h"
#include "gsd/limit_text.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::gsd {

// Sent as an extra turn in the stage's own session. The closing sentence matters: once the text is
// sent, the chain goes on only with the result of that turn.
const std::string_view kDesignNudgeText =
    "Fill the style guide and the design bible from the decisions of this step with "
    "quillbark.bible_write_design: the brief (title, the game in a sentence, what the player "
    "does, how it looks), the visual rules, and each section of docs/bible/concept.md with the "
    "status decision or working assumption as fits. Write only what this step decided and leave "
    "a section that it did not discuss as it is. Then end your turn.";

namespace {

constexpr std::string_view kTarget = "gsd";
// Counted in UTF-8 characters, not bytes, so a cut does not split one.
constexpr std::size_t kErrorChars = 1000;

// Absent text and text of white space alone both give nullopt, which lets callers fall through to
// their next source. Trimming comes first, so leading blanks do not use up the limit.
std::optional<std::string> trimmed_cut(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(first_utf8_chars(t, kErrorChars));
}

void trace(std::string_view subtype, std::string_view project_id, std::string_view stage_id,
           std::string_view outcome, std::optional<std::uint64_t> count = std::nullopt,
           std::string_view count_key = "") {
  boost::json::object o;
  o["project_id"] = project_id;
  o["stage_id"] = stage_id;
  // A count goes in under the caller's key, so a caller that gives one must name it too.
  if (count) o[count_key] = *count;
  o["outcome"] = outcome;
  decision_trace::record_decision_trace(subtype, std::move(o));
}

// Hands the text to a waiter registered for the stage; true when one took it.
bool give_to_waiter(ChainRegistry& registry, std::string_view stage_id,
                    std::optional<std::string> text) {
  // The sender is moved out under the mutex and used after it is released, so whatever the send
  // wakes does not run with the mutex held.
  std::optional<rt::OneShot<std::optional<std::string>>::Sender> waiter;
  {
    std::lock_guard lock(registry.result_waiters_mutex);
    auto it = registry.result_waiters.find(stage_id);
    if (it == registry.result_waiters.end()) return false;
    waiter.emplace(std::move(it->second));
    // Taken out with the first result: a later result for the same stage finds no waiter and goes
    // to the record.
    registry.result_waiters.erase(it);
  }
  (void)std::move(*waiter).send(std::move(text));
  return true;
}

// An unusable style guide gives no nudge, an empty one gives it at once. Otherwise the concept
// decides: it must have sections and none may have a status, so one decided section among five is
// enough to say no.
bool nudge_due_for(const std::string& folder) {
  const art::StyleGuideState style = art::read_style_guide_state(folder);
  if (style.unusable) return false;
  if (art::style_guide_empty(style)) return true;
  auto sections = bible::read_concept_sections(folder);
  // An empty list has to be caught here, because all_of over no sections would be true.
  if (!sections || sections->empty()) return false;
  return std::ranges::all_of(*sections, [](const bible::ConceptSection& s) {
    return s.status == bible::ConceptStatus::None;
  });
}

rt::Task<void> expire_user_hold(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                std::string stage_id);
rt::Task<void> send_design_nudge(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                 std::string stage_id);
rt::Task<void> send_start_description(std::shared_ptr<ChainRegistry> registry,
                                      std::string project_id, std::string stage_id,
                                      std::string description);

// What apply_stage_outcome does once the lock is released.
struct AfterOutcome {
  bool publish = false;
  bool trace_background_hold = false;
  std::uint32_t background_tasks = 0;
  bool trace_user_hold = false;
  bool spawn_nudge = false;
  std::optional<std::string> send_description;
  std::optional<std::size_t> dropped_description_bytes;
  // check is for a finish that arrives while the chain is not Running, handoff for one that ends a
  // running stage. At most one of them is set.
  std::optional<CheckRequest> check;
  std::optional<CheckRequest> handoff;
};

// A session kept open for text that will not come now is ended: its
// reader is waiting on an idle program.
// Holds the host for as long as its call runs: the call's own frame keeps
// only a plain pointer to it.
rt::Task<void> cancel_session_on(std::shared_ptr<StageHost> host, std::string session_id) {
  auto cancel = host->cancel_stage_session(std::move(session_id));
  co_await std::move(cancel);
}

void end_kept_session(std::shared_ptr<ChainRegistry> registry, std::string session_id) {
  // Without a factory or a host the session is left as it is. The cancel is spawned because the
  // callers here are plain functions and cannot await it.
  auto factory = registry->services().stage_host_factory;
  std::shared_ptr<StageHost> host = factory ? factory() : nullptr;
  if (!host) return;
  (void)registry->spawn("gsd kept session end",
                        cancel_session_on(std::move(host), std::move(session_id)));
}

void release_kept_session(const std::shared_ptr<ChainRegistry>& registry,
                          std::string_view project_id, std::string_view stage_id) {
  // The mark is cleared in the same callback that reads it, so of two callers only one gets the id
  // and ends the session.
  auto session = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    std::optional<std::string> id;
    if (is_current_stage(r, stage_id) && std::exchange(r.current_stage->marks.session_kept, false))
      id = r.current_stage->session_id;
    return id;
  });
  if (session) end_kept_session(registry, std::move(*session));
}

// The failure of a start description stops the chain while the stage runs.
void fail_start_description(const std::shared_ptr<ChainRegistry>& registry,
                            std::string_view project_id, std::string_view stage_id,
                            std::string_view text) {
  // Only a running current stage without an outcome is turned into a failure. The publish and the
  // release below happen in either case.
  with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!std::holds_alternative<chain_state::Running>(r.state) || !is_current_stage(r, stage_id) ||
        r.current_stage->outcome)
      return;
    classify_seat_failure(r, "your description could not be sent to GSD: " + std::string(text));
  });
  publish_chain_snapshot(*registry, project_id);
  // The failure is recorded first: the session's end must not be taken for the stage's.
  release_kept_session(registry, project_id, stage_id);
}

// A turn still running is the one refusal worth another try.
bool in_flight_refusal(const Error& error) {
  return error.code() == ErrorCode::TurnInFlight;
}

rt::Task<void> expire_user_hold(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                std::string stage_id) {
  co_await registry->clock().sleep(kUserHold);
  // Acts only if the hold is still this stage's. When it was cleared or passed to another stage
  // during the sleep, the task ends without a trace.
  const bool expired = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (r.held_stage_id != stage_id) return false;
    r.held_stage_id.reset();
    // Has to be cleared along with the hold: with held_stage_id empty and the message flag still
    // set, the Finished applied below would be held again, over and over.
    r.user_message = false;
    return true;
  });
  if (!expired) co_return;
  trace("gsd_stage_result_held", project_id, stage_id, "user_hold_expired");
  apply_stage_outcome(registry, project_id, stage_id, turn_outcome::Finished{});
}

// Every way out that did not send the text applies Finished itself, so the chain does not wait for
// a turn that will not come. After a successful send it just returns, and the nudged turn brings
// its own result.
rt::Task<void> send_design_nudge(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                 std::string stage_id) {
  auto session = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    std::optional<std::string> id;
    if (is_current_stage(r, stage_id) && !r.current_stage->outcome)
      id = r.current_stage->session_id;
    return id;
  });
  if (!session) {
    trace("gsd_design_nudge", project_id, stage_id, "no-session");
    apply_stage_outcome(registry, project_id, stage_id, turn_outcome::Finished{});
    co_return;
  }
  auto factory = registry->services().stage_host_factory;
  std::shared_ptr<StageHost> host = factory ? factory() : nullptr;
  bool sent = false;
  // Without a host the loop does not run and counts as a failed send. Only a turn in flight is
  // worth another try, and no sleep follows the last one.
  for (int attempt = 1; host && attempt <= kSendTries; ++attempt) {
    auto done = co_await host->send_text_to_session(*session, std::string(kDesignNudgeText));
    if (done) {
      sent = true;
      break;
    }
    if (!in_flight_refusal(done.error()) || attempt == kSendTries) break;
    co_await registry->clock().sleep(kSendRetryInterval);
  }
  if (sent) {
    trace("gsd_design_nudge", project_id, stage_id, "sent");
    co_return;
  }
  trace("gsd_design_nudge", project_id, stage_id, "failed");
  // nudged_stage_id was set before this task was spawned, so this Finished is not nudged a second
  // time. It also finds the session marked as kept and ends it.
  apply_stage_outcome(registry, project_id, stage_id, turn_outcome::Finished{});
}

rt::Task<void> send_start_description(std::shared_ptr<ChainRegistry> registry,
                                      std::string project_id, std::string stage_id,
                                      std::string description) {
  const std::uint64_t bytes = description.size();
  ChainClock clock = registry->clock();
  const auto started = clock.now();
  std::optional<std::string> session;
  // Polls for the session id, which the start writes only after the launch has returned. A
  // replaced stage or one with an outcome ends the task with a trace alone, as there is no running
  // stage left to fail.
  for (;;) {
    struct Look {
      bool gone = false;
      std::optional<std::string> session;
    };
    Look look = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
      if (!is_current_stage(r, stage_id) || r.current_stage->outcome) return Look{true, {}};
      return Look{false, r.current_stage->session_id};
    });
    if (look.gone) {
      trace("gsd_start_description", project_id, stage_id, "stage-gone", bytes, "bytes");
      co_return;
    }
    if (look.session) {
      session = look.session;
      break;
    }
    // Tested after the look, so a session that appears at the last moment is still used.
    if (clock.now() - started >= kDescriptionWait) {
      fail_start_description(registry, project_id, stage_id, "the chat never became ready");
      trace("gsd_start_description", project_id, stage_id, "failed", bytes, "bytes");
      co_return;
    }
    co_await clock.sleep(kDescriptionPoll);
  }
  // One interval passes before the first try as well, so every attempt comes after a pause.
  co_await clock.sleep(kSendRetryInterval);
  auto factory = registry->services().stage_host_factory;
  std::shared_ptr<StageHost> host = factory ? factory() : nullptr;
  // Survives only when there is no host: each refused attempt below replaces it.
  std::string failure = "the stage host is not available";
  for (int attempt = 1; host && attempt <= kSendTries; ++attempt) {
    auto done = co_await host->send_text_to_session(*session, description);
    if (done) {
      trace("gsd_start_description", project_id, stage_id, "sent", bytes, "bytes");
      co_return;
    }
    // The user reads the refusal as the command line shows it, code first.
    failure = cmd::refusal_text(done.error());
    if (!in_flight_refusal(done.error()) || attempt == kSendTries) break;
    co_await clock.sleep(kSendRetryInterval);
  }
  fail_start_description(registry, project_id, stage_id, failure);
  trace("gsd_start_description", project_id, stage_id, "failed", bytes, "bytes");
}

// The started step is the current stage's: the next check reads that its
// turn ran to its end (whether it wrote what it owed, whether it moved the
// plan on). A failed or stopped turn leaves it clear, so that the same step
// may be decided again, as the usage-limit retry needs.
void mark_turn_ended(ChainRecord& r) {
  if (r.started_step) r.started_step->turn_ended = true;
}

// Running, finished: the turn is over and the chain goes on or stops.
void finish_running_stage(ChainRecord& r, ChainRegistry& registry, std::string_view project_id,
                          bool stop_requested, AfterOutcome& after) {
  // The caller has made sure there is a current stage and that it is the one the outcome belongs
  // to.
  CurrentStage& stage = *r.current_stage;
  stage.turn_running = false;
  r.usage_limit_memo.reset();
  after.publish = true;
  // A requested stop wins over the finish: the turn did complete, but the stage is recorded as
  // stopped and no check follows.
  if (stop_requested) {
    stage.outcome = outcome::StoppedByUser{};
    queue_stage_end_row(r, 2, StopReason{stop::ByUser{}});
    r.next_step.reset();
    r.state = chain_state::Stopped{stop::ByUser{}};
    return;
  }
  stage.outcome = outcome::Finished{};
  // The stage's end is recorded before the next check begins. With no folder the stage still
  // counts as finished, and only the chain stops.
  queue_stage_end_row(r, 1, std::nullopt);
  if (!r.check_input) {
    r.state = chain_state::Stopped{stop::RouterFailed{"the project folder is unknown"}};
    return;
  }
  after.handoff = begin_chain_check(r, registry.admission(), project_id, *r.check_input);
}

}  // namespace

// Needs current_stage to be set already; otherwise it does nothing. The row is only queued in the
// record here, under the caller's lock.
void queue_stage_start_row(ChainRecord& record, std::string_view project_id,
                           std::string_view conversation_id, std::string command) {
  if (!record.current_stage) return;
  const CurrentStage& stage = *record.current_stage;
  StageHistoryRow row;
  row.project_id = std::string(project_id);
  row.stage_id = stage.stage_id;
  row.origin = stage.origin;
  row.verb = stage.meta.verb;
  row.phase = stage.meta.phase;
  row.phase_name = stage.meta.phase_name;
  row.seat = stage.meta.seat;
  row.command = std::move(command);
  row.agent_id = stage.meta.agent_id;
  row.review_lanes = stage.meta.review_lanes;
  row.conversation_id = std::string(conversation_id);
  row.started_at = epoch_millis_now();
  // Only a stage the chain went on to by itself names the stage it came from.
  if (stage.origin == StageOrigin::Chain) row.origin_stage_id = record.origin_stage_id;
  // A copy stays behind for the end row, which repeats the whole start row. It must be taken
  // before the row is moved into the queue.
  record.current_history_row = row;
  record.queued_history_writes.emplace_back(history_write::StartRow{std::move(row)});
}

// Code 1 gives Finished and any other code Stopped; callers here pass 1 or 2. If the kept start
// row belongs to a different stage nothing is queued, so an end is not written onto the wrong row.
void queue_stage_end_row(ChainRecord& record, int code, std::optional<StopReason> reason) {
  if (!record.current_stage || !record.current_history_row ||
      record.current_history_row->stage_id != record.current_stage->stage_id)
    return;
  history_write::EndRow end;
  end.row = *record.current_history_row;
  end.outcome = code == 1 ? StageHistoryOutcome::Finished : StageHistoryOutcome::Stopped;
  if (reason) end.stop_reason_json = json::to_string(*reason);
  end.ended_at = epoch_millis_now();
  record.queued_history_writes.emplace_back(std::move(end));
}

// Changes the record only: the caller holds the lock and publishes afterwards.
void stop_stage_by_user(ChainRecord& record) {
  if (!record.current_stage) return;
  record.current_stage->turn_running = false;
  record.current_stage->outcome = outcome::StoppedByUser{};
  queue_stage_end_row(record, 2, StopReason{stop::ByUser{}});
  record.next_step.reset();
  record.state = chain_state::Stopped{stop::ByUser{}};
}

void stage_turn_outcome_of(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                           std::string_view stage_id, const events::ResultEvent& result) {
  using Kind = events::ResultSubtype::Kind;
  // Read for the current stage only, so a failure does not borrow the error text of another stage.
  auto last_error = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    return is_current_stage(r, stage_id) ? r.last_error_text : std::nullopt;
  });
  StageTurnOutcome outcome = turn_outcome::Finished{};
  // Success keeps the Finished set above. The three unfinished kinds carry a subtype that later
  // becomes part of the stop reason, and "interrupted" is also compared as text in
  // apply_stage_outcome, so its spelling must stay the same in both places.
  switch (result.subtype.kind) {
    case Kind::Success:
      break;
    case Kind::CompletedWithNoWork:
      outcome = turn_outcome::DidNotFinish{"completedWithNoWork"};
      break;
    case Kind::Interrupted:
      outcome = turn_outcome::DidNotFinish{"interrupted"};
      break;
    case Kind::RequiresAction:
      outcome = turn_outcome::DidNotFinish{"requiresAction"};
      break;
    case Kind::RetryableFailure:
    case Kind::NonRetryableFailure:
    case Kind::CapacityFailure:
    case Kind::Indeterminate: {
      // The program's own words for the failure first, then the stage's last error.
      std::optional<std::string> text = trimmed_cut(result.subtype.outcome.text);
      // With a blank outcome text and a last error of "disk full" the failure reads "disk full";
      // if both are blank it is kTurnErrorText.
      if (!text) text = trimmed_cut(last_error);
      outcome = turn_outcome::Failed{text.value_or(std::string(kTurnErrorText))};
    } break;
  }
  // The session's own result: whether it stays open is decided afresh.
  with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (is_current_stage(r, stage_id)) r.current_stage->marks.session_kept = false;
  });
  apply_stage_outcome(std::move(registry), project_id, stage_id, std::move(outcome));
}

// Works in three steps: a waiter may take the result, then the nudge question is answered from the
// project folder without the lock, then the record is decided in one callback. A stage that is no
// longer current changes nothing.
void apply_stage_outcome(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                         std::string_view stage_id, StageTurnOutcome outcome) {
  std::optional<std::string> waiter_text;
  // A finished turn leaves the text empty, which is how a waiter tells it from the other outcomes.
  // Once a waiter has taken the result the record is not touched.
  if (std::holds_alternative<turn_outcome::Stopped>(outcome)) waiter_text = "stopped";
  if (const auto* d = std::get_if<turn_outcome::DidNotFinish>(&outcome)) waiter_text = d->subtype;
  if (const auto* f = std::get_if<turn_outcome::Failed>(&outcome)) waiter_text = f->error;
  if (give_to_waiter(*registry, stage_id, waiter_text)) return;

  const bool finished = std::holds_alternative<turn_outcome::Finished>(outcome);
  bool nudge_due = false;
  // The folder is looked at only for a discuss-phase or plan-phase stage that the chain started
  // and that was not nudged yet. This happens before the deciding callback, to keep that reading
  // out of the lock.
  if (finished) {
    auto folder = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
      std::optional<std::string> input;
      if (is_current_stage(r, stage_id) && r.current_stage->origin == StageOrigin::Chain &&
          (r.current_stage->meta.verb == "discuss-phase" ||
           r.current_stage->meta.verb == "plan-phase") &&
          r.nudged_stage_id != stage_id)
        input = r.check_input;
      return input;
    });
    if (folder) nudge_due = nudge_due_for(*folder);
  }

  AfterOutcome after;
  // What the outcome does to the record; the stage is the current one.
  const auto decide_outcome = [&](ChainRecord& r) {
    // The chain is no longer on this stage's turn: a check is already under way or nothing is
    // active, so a late outcome must not disturb it.
    if (std::holds_alternative<chain_state::Idle>(r.state) ||
        std::holds_alternative<chain_state::Checking>(r.state))
      return;
    if (finished) mark_turn_ended(r);
    CurrentStage& stage = *r.current_stage;
    // Points into r.state and is valid only until a branch below replaces the state, so the stop
    // flag is copied out now.
    const auto* running = std::get_if<chain_state::Running>(&r.state);
    const bool stop_requested = running && running->stop_requested;

    // A finish with background tasks open is only marked as held. With 2 tasks left nothing is
    // published and the stage keeps its state; if the session ends first, end_stage_turn sets the
    // count to 0 and applies Finished again.
    if (finished && stage.background_tasks > 0) {
      stage.marks.result_held = true;
      after.trace_background_hold = true;
      after.background_tasks = stage.background_tasks;
      return;
    }
    stage.marks.result_held = false;

    // Taken out of the record whether it is sent or not, so the next result of this stage does not
    // meet it again. It is sent after a finished turn if the chain is running without a stop
    // request or was stopped on this very stage; otherwise just its size is traced.
    if (r.start_description && r.start_description->stage_id == stage_id) {
      StartDescription description = std::move(*r.start_description);
      r.start_description.reset();
      const bool send =
          finished && ((running && !stop_requested) || (!running && stopped_on_this_stage(r)));
      if (send) {
        after.send_description = std::move(description.text);
        // The stage gets no outcome yet: the turn that answers the description ends it.
        stage.marks.session_kept = true;
        return;
      }
      after.dropped_description_bytes = description.text.size();
    }

    if (!running) {
      // The chain has already stopped with a reason of its own, which stays. A late failure only
      // clears the running turn, and is published only if that changed something.
      if (std::holds_alternative<turn_outcome::DidNotFinish>(outcome) ||
          std::holds_alternative<turn_outcome::Failed>(outcome)) {
        if (stage.turn_running) {
          stage.turn_running = false;
          after.publish = true;
        }
        return;
      }
      if (!finished) return;
      // The chain had stopped on this stage, yet its turn ran to the end after all. The finish
      // replaces the stop, and a new check decides how to go on.
      if (stopped_on_this_stage(r)) {
        stage.turn_running = false;
        stage.outcome = outcome::Finished{};
        stage.needs_input.reset();
        queue_stage_end_row(r, 1, std::nullopt);
        r.usage_limit_memo.reset();
        after.publish = true;
        if (r.check_input)
          after.check = begin_chain_check(r, registry->admission(), project_id, *r.check_input);
        return;
      }
      // Stopped for something else: a typed stage does not set the chain going again, and without
      // a folder there is nothing to check.
      if (stage.origin == StageOrigin::Typed || !r.check_input) return;
      stage.turn_running = false;
      // A stage the user stopped keeps that outcome and gets no Finished row here, though the
      // check below still runs.
      if (!(stage.outcome && std::holds_alternative<outcome::StoppedByUser>(*stage.outcome))) {
        stage.outcome = outcome::Finished{};
        queue_stage_end_row(r, 1, std::nullopt);
      }
      r.usage_limit_memo.reset();
      after.publish = true;
      after.check = begin_chain_check(r, registry->admission(), project_id, *r.check_input);
      return;
    }

    if (std::holds_alternative<turn_outcome::Stopped>(outcome)) return;
    // A failure counts as the user's stop only if the cancel was armed, the Running state has the
    // stop request and the stage has it too. If one of them is missing, the error text is
    // classified as a seat failure.
    if (const auto* failed = std::get_if<turn_outcome::Failed>(&outcome)) {
      if (stage.marks.stop_cancel_armed && stop_requested && stage.marks.stop_requested)
        stop_stage_by_user(r);
      else
        classify_seat_failure(r, failed->error);
      after.publish = true;
      return;
    }
    // Here the subtype "interrupted" can stand in for the stage's own stop mark. With an armed
    // cancel but the subtype "completedWithNoWork" and no such mark, the chain stops with
    // DidNotMove.
    if (const auto* unfinished = std::get_if<turn_outcome::DidNotFinish>(&outcome)) {
      if (stage.marks.stop_cancel_armed && stop_requested &&
          (stage.marks.stop_requested || unfinished->subtype == "interrupted")) {
        stop_stage_by_user(r);
      } else {
        stage.turn_running = false;
        stage.outcome = outcome::DidNotFinish{unfinished->subtype};
        r.next_step.reset();
        StopReason reason = stop::DidNotMove{stage.meta.command, unfinished->subtype};
        // The row takes a copy of the reason; the original is moved into the state afterwards, so
        // these two lines cannot be swapped.
        queue_stage_end_row(r, 2, reason);
        r.state = chain_state::Stopped{std::move(reason)};
      }
      after.publish = true;
      return;
    }
    // The hold comes before the nudge. If both are due, the result waits for the user's message
    // first, and once the hold has expired the next Finished can still lead to the nudge.
    if (!stop_requested && r.user_message && r.held_stage_id != stage_id) {
      r.held_stage_id = std::string(stage_id);
      after.trace_user_hold = true;
      stage.marks.session_kept = true;
      return;
    }
    // nudged_stage_id is compared again because the record was unlocked while the folder was read.
    // Setting it here limits the nudge to one per stage.
    if (!stop_requested && nudge_due && r.nudged_stage_id != stage_id) {
      r.nudged_stage_id = std::string(stage_id);
      after.spawn_nudge = true;
      stage.marks.session_kept = true;
      return;
    }
    finish_running_stage(r, *registry, project_id, stop_requested, after);
  };
  std::optional<std::string> released_session;
  with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!is_current_stage(r, stage_id)) return;
    // An outcome that is not the session's own result leaves a kept session
    // without a next turn, unless it is kept again below.
    std::optional<std::string> kept;
    if (std::exchange(r.current_stage->marks.session_kept, false))
      kept = r.current_stage->session_id;
    decide_outcome(r);
    // The session is let go unless the decision marked it as kept again. After a failed nudge, for
    // example, the id is taken here, the stage finishes and the session is ended below.
    if (kept && !(is_current_stage(r, stage_id) && r.current_stage->marks.session_kept))
      released_session = std::move(kept);
  });

  if (released_session) end_kept_session(registry, std::move(*released_session));
  // The spawned coroutines outlive this call, so they get strings of their own instead of the
  // caller's views.
  const std::string project(project_id), stage(stage_id);
  if (after.trace_background_hold)
    trace("gsd_stage_result_held", project, stage, "held", after.background_tasks,
          "background_tasks");
  if (after.dropped_description_bytes)
    trace("gsd_start_description", project, stage, "dropped", *after.dropped_description_bytes,
          "bytes");
  if (after.send_description)
    (void)registry->spawn(
        "gsd start description",
        send_start_description(registry, project, stage, std::move(*after.send_description)));
  if (after.trace_user_hold) {
    trace("gsd_stage_result_held", project, stage, "held_for_user_message");
    (void)registry->spawn("gsd user hold", expire_user_hold(registry, project, stage));
  }
  if (after.spawn_nudge)
    (void)registry->spawn("gsd design nudge", send_design_nudge(registry, project, stage));
  // Published before the follow-ups run, so the begun check shows up before anything the follow-up
  // publishes.
  if (after.publish || after.check || after.handoff) publish_chain_snapshot(*registry, project);
  const FollowUps follow_ups = registry->services().follow_ups;
  if (after.check && follow_ups.start_check) follow_ups.start_check(std::move(*after.check));
  if (after.handoff && follow_ups.stage_handoff)
    follow_ups.stage_handoff(std::move(*after.handoff));
}

// Handles the end of the session itself, which may come with or without a result before it. A
// waiter is served first, then a held result is applied, and only a stage still without an outcome
// is treated as having ended early.
void end_stage_turn(std::shared_ptr<ChainRegistry> registry, std::string_view project_id,
                    std::string_view stage_id, std::optional<std::string> final_text,
                    bool cancelled) {
  // A cancelled turn gives the waiter no text; one that ended without a final text gives
  // kNoResultText.
  std::optional<std::string> result_text;
  if (!cancelled) result_text = final_text.value_or(std::string(kNoResultText));
  if (give_to_waiter(*registry, stage_id, result_text)) return;

  const bool held = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!is_current_stage(r, stage_id) || !r.current_stage->marks.result_held) return false;
    r.current_stage->marks.result_held = false;
    // The count must go to 0 here, or the Finished applied below would be held again for tasks
    // that ended with the process.
    r.current_stage->background_tasks = 0;
    return true;
  });
  if (held) {
    trace("gsd_stage_result_held", project_id, stage_id, "applied_on_process_end");
    apply_stage_outcome(registry, project_id, stage_id, turn_outcome::Finished{});
    return;
  }

  const bool changed = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    // An outcome already recorded by a result is final, so the process ending afterwards changes
    // nothing.
    if (!is_current_stage(r, stage_id) || r.current_stage->outcome) return false;
    CurrentStage& stage = *r.current_stage;
    if (std::holds_alternative<chain_state::Running>(r.state)) {
      // Only an armed stop with cancelled unset is recorded as the user's stop; everything else is
      // a seat failure. Its text comes from the final text, then the last error, then
      // kNoResultText, and a cancelled turn skips the first of these.
      if (cancelled || !stage.marks.stop_cancel_armed) {
        std::optional<std::string> text;
        if (!cancelled) text = trimmed_cut(final_text);
        if (!text) text = trimmed_cut(r.last_error_text);
        classify_seat_failure(r, text.value_or(std::string(kNoResultText)));
      } else {
        stop_stage_by_user(r);
      }
      return true;
    }
    // The chain has stopped already, so its reason stays and only the running turn is cleared.
    if (stage.turn_running) {
      stage.turn_running = false;
      return true;
    }
    return false;
  });
  if (changed) publish_chain_snapshot(*registry, project_id);
}

// True tells the caller to ignore the event. The mark is only read here, so each event is skipped
// until something else clears it; for a stage that is not current the answer is false.
bool skip_earlier_turn_event(ChainRegistry& registry, std::string_view project_id,
                             std::string_view stage_id) {
  const bool skip = with_chain_record(registry, project_id, [&](ChainRecord& r) {
    return is_current_stage(r, stage_id) && r.current_stage->marks.delivery_unconfirmed;
  });
  if (skip)
    QB_INFO(kTarget, fmt::format("gsd typed stage: event of the earlier turn ignored, delivery not "
                                 "confirmed yet (project_id={}, stage_id={})",
                                 project_id, stage_id));
  return skip;
}

}  // namespace qb::gsd
