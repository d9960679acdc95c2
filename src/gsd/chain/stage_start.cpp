/*
 * Takes a decided GSD command from refusal checks to a launched agent session, in a coroutine that
 * holds the registry lock only inside its with_chain_record callbacks. Other work can change the
 * record at each co_await, so the start token is tested again after the waits and once more in the
 * callback that writes the new stage. Up to that write a lost token costs at most an opened chat,
 * which is undone; after it, each step first asks whether the stage is still the current one.
 * Exits go through stop_chain_if_current, recheck_if_overtaken or a plain snapshot. The small
 * predicates and add_unacked_stage expect a record the caller already has under the lock.
 */
#include "gsd/chain/stage_start.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "core/command/refusal.h"
#include "core/decision_trace/decision_trace.h"
#include "gsd/chain/admission_waits.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/limit_text.h"
#include "gsd/router/command_line.h"
#include "log/log.h"
#include "util/uuid.h"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";

// Limits of add_unacked_stage. An entry pushed out of the live ones loses its events but keeps its
// StageRef; one pushed out of the tombstones is gone.
constexpr std::size_t kLiveEntries = 4;
constexpr std::size_t kTombstones = 16;

// Publishes only on a change but answers in both cases, so a caller with a stale token still gets
// the present state.
ChainSnapshot publish_and_snapshot(ChainRegistry& registry, std::string_view project_id,
                                   bool changed) {
  if (changed) publish_chain_snapshot(registry, project_id);
  return gsd_chain_snapshot(registry, project_id);
}

// Verbs whose start leaves an OutputObligation in the record for a later check to read.
bool creates_obligation(const GsdCommand& command) {
  return command.verb == "ui-phase" || command.verb == "code-review";
}

// The stage's failure: the chain stops through the seat-failure reading.
struct Launched {
  // Both members are set when the session came up but refused the command. The caller then records
  // the session id beside the failure.
  std::optional<std::string> session_id;
  std::optional<std::string> failure;
};

// Arguments come by value, so the coroutine frame owns them across the launch and the send.
// Nothing is thrown for a refusal: it comes back as the failure text.
rt::Task<Launched> send_stage_command(std::shared_ptr<StageHost> host, StageLaunch launch,
                                      std::string project_id, std::string stage_id,
                                      std::string command) {
  Launched out;
  // Tested before the launch, so that a bad line fails without leaving a session behind.
  auto line = single_gsd_command_line(command);
  if (!line) {
    out.failure = "the stage command is not a single GSD command line";
    co_return out;
  }
  switch (stage_cli_kind(launch.agent_id)) {
    case StageCliKind::Cannot:
      out.failure = "this CLI cannot take a GSD stage command";
      co_return out;
    case StageCliKind::SendAfterLaunch: {
      // The tag carries no command here: the line follows as a delivery of its own once the
      // session exists.
      StageSessionTag tag{stage_id, project_id, std::nullopt};
      auto session = co_await host->launch_stage_session(std::move(launch), std::move(tag));
      if (!session) {
        out.failure = session.error();
        co_return out;
      }
      // Set before the send, so that a refused send still reports the session that was started.
      out.session_id = *session;
      auto sent = co_await host->send_to_session(*session, *line);
      // The user reads the refusal as the command line shows it, code first.
      if (!sent) out.failure = cmd::refusal_text(sent.error());
      co_return out;
    }
    case StageCliKind::AtLaunch: {
      // The command travels in the tag, so there is no second step that could fail: the result is
      // either a session id or a failure.
      StageSessionTag tag{stage_id, project_id, *line};
      auto session = co_await host->launch_stage_session(std::move(launch), std::move(tag));
      if (!session)
        out.failure = session.error();
      else
        out.session_id = *session;
      co_return out;
    }
  }
  co_return out;
}

}  // namespace

// Matches the id exactly, case included: "codex" gives AtLaunch, "Codex" gives Cannot. An id added
// elsewhere stays Cannot until it is listed here, and send_stage_command then fails before
// launching.
StageCliKind stage_cli_kind(std::string_view agent_id) {
  if (agent_id == "claude") return StageCliKind::SendAfterLaunch;
  if (agent_id == "codex" || agent_id == "cursor" || agent_id == "copilot")
    return StageCliKind::AtLaunch;
  return StageCliKind::Cannot;
}

std::optional<std::string> single_gsd_command_line(std::string_view command) {
  if (!is_single_gsd_command_line(command)) return std::nullopt;
  return std::string(command);
}

// Guards the writes that follow a suspension. With no current stage, or a newer one, the answer is
// false and the late result of an old stage leaves the record alone.
bool is_current_stage(const ChainRecord& record, std::string_view stage_id) {
  return record.current_stage && record.current_stage->stage_id == stage_id;
}

// A start without a token is current in any state. With one, the chain must still be Checking with
// the same generation and epoch: a token of generation 7 and epoch 3 fails once another start has
// raised the epoch to 4.
bool start_token_current(const ChainRecord& record, const std::optional<StartToken>& token) {
  if (!token) return true;
  return std::holds_alternative<chain_state::Checking>(record.state) &&
         record.step_generation == token->step_generation && record.epoch == token->epoch;
}

// Compares state and generation but not the epoch, so a check that is still the latest may stop
// the chain even if the epoch has moved. Without a token the chain is stopped whatever its state.
ChainSnapshot stop_chain_if_current(ChainRegistry& registry, std::string_view project_id,
                                    const std::optional<StartToken>& token, StopReason reason) {
  const bool changed = with_chain_record(registry, project_id, [&](ChainRecord& record) {
    const bool current = !token || (std::holds_alternative<chain_state::Checking>(record.state) &&
                                    record.step_generation == token->step_generation);
    if (!current) return false;
    record.state = chain_state::Stopped{std::move(reason)};
    record.next_step.reset();
    record.check_cancel.reset();
    return true;
  });
  return publish_and_snapshot(registry, project_id, changed);
}

// Called when start_token_current said no. If the chain is still Checking in the token's
// generation, it was the epoch that moved, and the decision rests on old facts: a new check is
// begun from the stored check_input. In other cases, or without a token, someone else owns the
// state and only a snapshot is returned.
ChainSnapshot recheck_if_overtaken(ChainRegistry& registry, std::string_view project_id,
                                   const std::optional<StartToken>& token) {
  std::optional<CheckRequest> request;
  if (token)
    with_chain_record(registry, project_id, [&](ChainRecord& record) {
      if (std::holds_alternative<chain_state::Checking>(record.state) &&
          record.step_generation == token->step_generation && record.check_input)
        request = begin_chain_check(record, registry.admission(), project_id, *record.check_input);
    });
  // Publishing and the follow-up wait until the callback has returned, so neither runs under the
  // registry lock.
  if (request) {
    publish_chain_snapshot(registry, project_id);
    if (auto start = registry.services().follow_ups.start_check) start(*request);
  }
  return gsd_chain_snapshot(registry, project_id);
}

void add_unacked_stage(ChainRecord& record, std::string_view project_id, StageRef ref) {
  auto& entries = record.unacked_stages;
  // An entry acknowledged up to its last event has nothing left to replay. With last_seq 12, an
  // acked_through of 12 removes it, while 11 or no acknowledgement keeps it.
  std::erase_if(entries, [](const UnackedStage& u) {
    return u.ref.acked_through && *u.ref.acked_through >= u.ref.last_seq;
  });
  // New entries go to the back, so the front is the oldest; both loops below rely on that order.
  entries.push_back(UnackedStage{std::move(ref), {}, false});
  auto live = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const UnackedStage& u) { return !u.tombstone; }));
  };
  // The scan leaves out the last index, so the entry just added is not the one turned. With A to D
  // live, adding E makes A a tombstone without events and leaves B to E live. More than four live
  // entries guarantee a candidate before the last, so each round makes progress.
  while (live() > kLiveEntries) {
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
      if (!entries[i].tombstone) {
        entries[i].tombstone = true;
        entries[i].events.clear();
        break;
      }
  }
  auto tombstones = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const UnackedStage& u) { return u.tombstone; }));
  };
  // A seventeenth tombstone pushes out the first. Its StageRef is lost with it, hence the warning.
  while (tombstones() > kTombstones) {
    auto oldest = std::ranges::find_if(entries, [](const UnackedStage& u) { return u.tombstone; });
    QB_WARN(kTarget,
            fmt::format("gsd stage: a tombstone was dropped unacknowledged (project_id={}, "
                        "stage_id={})",
                        project_id, oldest->ref.stage_id));
    entries.erase(oldest);
  }
}

// The registry is held by shared pointer for the whole coroutine. Keep no reference into the
// record across a co_await: each phase reads it afresh.
rt::Task<ChainSnapshot> start_gsd_stage(std::shared_ptr<ChainRegistry> registry,
                                        StageStartRequest request) {
  const std::string project_id = request.project_id;
  // These two refer into request, which lives in the coroutine frame and so outlasts every
  // suspension.
  const auto& token = request.token;
  const StageMeta& meta = request.meta;
  ChainServices services = registry->services();
  auto host = request.host;

  // Both refusals come before any chat or session is touched, so there is nothing to undo. An
  // unset engine_on_check counts as the engine being on and refuses the start.
  if (!single_gsd_command_line(meta.command))
    co_return stop_chain_if_current(*registry, project_id, token, stop::Unsendable{});
  if (!services.engine_on_check || services.engine_on_check())
    co_return stop_chain_if_current(*registry, project_id, token,
                                    stop::RouterFailed{"the GSD chain runs in shell mode only"});
  auto token_current = [&] {
    return with_chain_record(*registry, project_id,
                             [&](ChainRecord& r) { return start_token_current(r, token); });
  };
  if (!token_current()) co_return recheck_if_overtaken(*registry, project_id, token);

  // Made before the chat is opened, so that chat, record, session tag and events all carry the
  // same id.
  const std::string stage_id = new_uuid_v4();

  // The previous stage's session must be idle before its chat is archived.
  struct Previous {
    std::optional<std::string> session_id;
    std::string command;
  };
  // Copied out of the record because the wait below suspends. No current stage, or one without a
  // session, skips the wait.
  Previous previous = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    if (!r.current_stage) return Previous{};
    return Previous{r.current_stage->session_id, r.current_stage->meta.command};
  });
  if (previous.session_id) {
    ChainClock clock = registry->clock();
    const auto first_ask = clock.now();
    // Only the busy code keeps the loop going; an unknown session ends it. The limit is tested
    // after a busy answer, so the session is asked at least once. With a limit of 10 s, an
    // interval of 3 s and instant answers, it is asked at 0, 3, 6, 9 and 12 s, and the last one
    // stops the chain.
    while ((co_await host->is_session_busy(*previous.session_id)) == kSessionBusy) {
      if (clock.now() - first_ask >= services.busy_wait_limit)
        co_return stop_chain_if_current(
            *registry, project_id, token,
            stop::DidNotMove{previous.command, "the previous stage is still running"});
      co_await clock.sleep(services.busy_wait_interval);
    }
    // The stage may have been replaced during the wait, so the id is dropped only if it is still
    // the one waited for.
    with_chain_record(*registry, project_id, [&](ChainRecord& r) {
      if (r.current_stage && r.current_stage->session_id == previous.session_id)
        r.current_stage->session_id.reset();
    });
  }

  // After the reset above this is normally empty. It holds an id only if the record got another
  // session during the wait.
  std::vector<std::string> keep = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    std::vector<std::string> ids;
    if (r.current_stage && r.current_stage->session_id) ids.push_back(*r.current_stage->session_id);
    return ids;
  });
  auto others = co_await host->rotate_project_sessions(project_id, std::move(keep));
  // Sessions still busy are reported and left running; they do not hold up the start.
  for (const std::string& other : others)
    if ((co_await host->is_session_busy(other)) == kSessionBusy)
      QB_WARN(kTarget, fmt::format("gsd stage: a busy project session was left running at the "
                                   "rotation (project_id={}, session_id={})",
                                   project_id, other));

  // Last test before the chat is opened. From then on, losing the token means undoing the chat.
  if (!token_current()) co_return recheck_if_overtaken(*registry, project_id, token);

  StageMeta stage_meta = meta;
  stage_meta.stage_id = stage_id;
  auto chat = co_await host->open_stage_chat(project_id, stage_meta);
  if (!chat)
    co_return stop_chain_if_current(
        *registry, project_id, token,
        stop::SeatFailed{meta.seat, meta.agent_id, meta.command, chat.error()});
  const std::string conversation_id = *chat;

  // step_line comes without the prefix the parser needs. A line that does not parse still starts:
  // it gets normalized text in the history, but no started step and no obligation.
  auto parsed = parse_gsd_command_line("/gsd-" + request.step_line);
  const std::string history_command = parsed ? "/gsd-" + command_text(*parsed)
                                             : "/gsd-" + normalized_command_text(request.step_line);
  // The token is tested in the same callback that writes, so no other start can come between the
  // test and the record.
  const bool recorded = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (token && !start_token_current(r, token)) return false;
    if (token && token->obligation_closed) r.output_obligation.reset();
    // Makes every token given out under the earlier epoch stale, so one decision cannot start two
    // stages.
    r.epoch += 1;
    if (parsed && creates_obligation(*parsed)) {
      OutputObligation obligation{parsed->verb, parsed->phase, {}, epoch_millis_now()};
      if (parsed->verb == "code-review") obligation.review_lanes = meta.review_lanes;
      r.output_obligation = std::move(obligation);
    }
    r.started_step =
        parsed ? std::optional(StartedStep{*parsed, false, request.milestone}) : std::nullopt;
    r.next_step.reset();
    r.check_cancel.reset();
    r.usage_limit_memo.reset();
    r.usage_signal = UsageSignal::None;
    r.usage_resets_at = 0;
    // Later checks take the folder from here; without it a finished stage cannot hand off to the
    // next check.
    r.check_input = request.project_folder;
    add_unacked_stage(r, project_id,
                      StageRef{stage_id, conversation_id, meta.agent_id, meta.command, 0, {}});
    r.start_description.reset();
    // A pending description is taken only by the start of its own generation and is then tied to
    // this stage id. One of another generation stays pending.
    if (token && r.pending_start_description &&
        r.pending_start_description->first == token->step_generation) {
      r.start_description = StartDescription{stage_id, r.pending_start_description->second};
      r.pending_start_description.reset();
    }
    CurrentStage stage;
    stage.stage_id = stage_id;
    stage.conversation_id = conversation_id;
    stage.meta = stage_meta;
    // Derived from the description just taken, so this must follow that step. The design nudge
    // later applies only to Chain stages.
    stage.origin = r.start_description ? StageOrigin::Start : StageOrigin::Chain;
    stage.turn_running = true;
    r.current_stage = std::move(stage);
    r.state = chain_state::Running{meta.command, meta.seat, meta.agent_id, meta.auto_run, false};
    // Must come after current_stage is set: the row is built from it, and without it nothing is
    // queued.
    queue_stage_start_row(r, project_id, conversation_id, history_command);
    return true;
  });
  // The chat was opened before the record was lost, so it is taken back before the chain is looked
  // at again.
  if (!recorded) {
    co_await host->undo_stage_chat(project_id, conversation_id);
    co_return recheck_if_overtaken(*registry, project_id, token);
  }

  publish_chain_snapshot(*registry, project_id);
  if (services.emit_stage_event)
    services.emit_stage_event(GsdStageEventPayload{.project_id = project_id,
                                                   .stage_id = stage_id,
                                                   .seq = 0,
                                                   .conversation_id = conversation_id,
                                                   .session_id = std::nullopt,
                                                   .agent_id = meta.agent_id,
                                                   .kind = "starting",
                                                   .stage = stage_meta,
                                                   .event = std::nullopt});
  boost::json::object trace;
  trace["project_id"] = project_id;
  trace["stage_id"] = stage_id;
  trace["run_serial"] = token ? token->step_generation : 0;
  decision_trace::record_decision_trace("gsd_stage_starting", std::move(trace));

  StageLaunch launch{project_id, request.project_folder, meta.agent_id,
                     stage_id,   conversation_id,        meta.seat};
  // The lock is free during the launch, so events, a stop or even the turn's end may reach the
  // record before this returns.
  Launched launched =
      co_await send_stage_command(host, std::move(launch), project_id, stage_id, meta.command);

  if (!launched.failure) {
    struct AfterLaunch {
      bool current = false;
      bool spawn_cancel = false;
      std::uint64_t last_seq = 0;
    };
    // If the stage was replaced meanwhile, its session id is not written and no "session" event
    // goes out.
    AfterLaunch after = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
      AfterLaunch a;
      if (!is_current_stage(r, stage_id)) return a;
      CurrentStage& stage = *r.current_stage;
      stage.session_id = launched.session_id;
      a.current = true;
      a.last_seq = stage.last_seq;
      // A stop that came before there was a session is served now. It cancels if the turn has not
      // started or the stop was asked for explicitly; otherwise the pending mark is just dropped.
      // The armed mark lets the turn's end be read as the user's stop instead of a failure.
      if (stage.marks.stop_pending) {
        stage.marks.stop_pending = false;
        if (!stage.turn_started || stage.marks.stop_requested) {
          stage.marks.stop_cancel_armed = true;
          a.spawn_cancel = true;
        }
      }
      return a;
    });
    if (after.spawn_cancel)
      if (auto cancel = services.follow_ups.stage_stop_cancel)
        cancel(project_id, stage_id, launched.session_id.value_or(""));
    // Carries the last number recorded so far, as agent events may have been counted while the
    // launch was still under way.
    if (after.current && services.emit_stage_event)
      services.emit_stage_event(GsdStageEventPayload{.project_id = project_id,
                                                     .stage_id = stage_id,
                                                     .seq = after.last_seq,
                                                     .conversation_id = conversation_id,
                                                     .session_id = launched.session_id,
                                                     .agent_id = meta.agent_id,
                                                     .kind = "session",
                                                     .stage = std::nullopt,
                                                     .event = std::nullopt});
    publish_chain_snapshot(*registry, project_id);
    co_return gsd_chain_snapshot(*registry, project_id);
  }

  QB_WARN(kTarget, fmt::format("gsd stage: start failed (project_id={}, stage_id={}, "
                               "session_started={})",
                               project_id, stage_id, launched.session_id.has_value()));
  // The session id is kept even on failure, since a refused send leaves a started session. The
  // stage test keeps a late failure from stopping a newer stage.
  with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!is_current_stage(r, stage_id)) return;
    if (launched.session_id) r.current_stage->session_id = launched.session_id;
    classify_seat_failure(r, *launched.failure);
  });
  publish_chain_snapshot(*registry, project_id);
  co_return gsd_chain_snapshot(*registry, project_id);
}

}  // namespace qb::gsd
