/*
 * Runs one turn of an agent program as a coroutine, from the prompt written to its input to the
 * teardown after its exit. role_turn_task owns the read-only spawn and the changing turn state and
 * lends both by pointer to the helpers it awaits. read_turn takes lines, native events and silence
 * from the input and gives each event to handle_event, which updates the state, settles prompts,
 * forwards the event and says whether the turn is over. After the loop a missing result is
 * reported, the session is dismantled, and a project turn that was not cancelled runs the teardown
 * phases, in that order.
 */
#include "agents/turn/role_turn_task.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "agents/adapters/stream_lines.h"
#include "agents/child_control.h"
#include "agents/turn/permissions.h"
#include "agents/input/raised_prompts.h"
#include "agents/live_cli_sessions.h"
#include "agents/models/turn_model.h"
#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/output_api_error.h"
#include "agents/orchestration/project_reads.h"
#include "agents/orchestration/subagent_watch.h"
#include "agents/reapers.h"
#include "agents/session_end.h"
#include "agents/session_observer.h"
#include "agents/status/session_status_feed.h"
#include "agents/turn/early_decision_flush.h"
#include "agents/turn/markers.h"
#include "agents/turn/shell_mcp_registry.h"
#include "agents/turn/stream_reading.h"
#include "agents/turn/approval_arms.h"
#include "agents/turn/reader_dispatch.h"
#include "agents/turn/settle.h"
#include "agents/turn/teardown_phases.h"
#include "agents/turn/usage_limits.h"
#include "board/blocked_flip.h"
#include "build_flavour.h"
#include "board/card_flip.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "board/dispatcher_map.h"
#include "board/hop_clearance.h"
#include "core/agent_ids/agent_id.h"
#include "core/engine/engine_gate.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "core/events/agent_event_json.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "log/log.h"
#include "util/process/line_reader.h"
#include "util/redact/redact.h"
#include "util/rt/runtime.h"
#include "agents/input/prompt_registry.h"
#include "db/pool.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";
// Used for two separate waits when a program goes early: the end of its error output, then its
// exit status. Together they can hold the teardown for up to four seconds.
constexpr std::chrono::milliseconds kExitGrace{2000};
// Counted in UTF-8 characters, not bytes, and taken from the front of the kept error text.
constexpr std::size_t kNoOutputTailChars = 200;

// Counts each byte that does not have the form 10xxxxxx, so a multi-byte character counts once
// through its lead byte: "é" is C3 A9 and gives 1.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `limit` characters of the text.
void keep_last_chars(std::string& text, std::size_t limit) {
  std::size_t count = char_count(text);
  if (count <= limit) return;
  // With "aéb" and a limit of 2, the count is 3 and one character is dropped: i stops at 1 and
  // "éb" stays.
  std::size_t drop = count - limit;
  std::size_t i = 0;
  while (i < text.size() && drop > 0) {
    // Steps over the lead byte here and over its continuation bytes in the loop below, so the cut
    // falls between characters and the kept text does not begin inside one.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --drop;
  }
  text.erase(0, i);
}

// The chunk is lower-cased before the comparison, so the case the model writes does not matter. A
// chunk shorter than the marker's start does not match, and neither does a marker that begins
// later in the chunk.
bool starts_marker(std::string_view chunk) {
  return chunk.size() >= markers::kMarkerStart.size() &&
         ascii_lower(chunk.substr(0, markers::kMarkerStart.size())) == markers::kMarkerStart;
}

// Appends a chunk; true when a line feed went in before a glued marker.
bool append_chunk(std::string& text, std::string_view chunk) {
  // The line feed goes in only between existing text and a chunk that opens with a marker. An
  // empty text, or one that already ends its line, needs no repair.
  const bool repair = !text.empty() && !text.ends_with('\n') && starts_marker(chunk);
  if (repair) text.push_back('\n');
  text.append(chunk);
  return repair;
}

// Puts each plan item on a line of its own, so a marker at the start of an item also starts a
// line. An empty text gets no leading line feed.
void append_plan(std::string& text, const events::Plan& plan) {
  for (const auto& item : plan.items) {
    if (!text.empty()) text.push_back('\n');
    text.append(item.text);
  }
}

// The name used in ledger rows and logs. A turn without a role goes under "agent", so the field is
// not left blank.
std::string actor_of(const TurnSpawn& spawn) {
  return spawn.role_id.value_or("agent");
}

// Separates a role's work in a project from a shell chat, which may also carry a project id. Code
// that tests project_id alone, such as track_subagents, therefore runs for such chats too.
bool project_turn(const TurnSpawn& spawn) {
  return spawn.project_id && !spawn.shell_session;
}

// May give null, for one when the turn has no app. Callers test for it and then behave as if no
// sub-agent were watched or no run were charged.
std::shared_ptr<DispatcherMap> dispatcher_of(const TurnSpawn& spawn) {
  return spawn.app ? spawn.app->get<DispatcherMap>() : nullptr;
}

// Keeps the newest kRecentEvents events, the oldest falling out at the front, so a long turn does
// not make this history grow without bound.
void push_recent(TurnState& state, const events::AgentEvent& event) {
  state.recent_events.push_back(event);
  while (state.recent_events.size() > kRecentEvents) state.recent_events.pop_front();
}

// Output lines need not be JSON, so a parse failure is an ordinary answer: the error code form
// keeps it from throwing. Arrays, strings and numbers are refused like broken text.
std::optional<boost::json::object> json_object_of(std::string_view line) {
  boost::system::error_code ec;
  auto value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// A path that does not exist gives null and the error is dropped. The result points into root, so
// root has to outlive every use of it.
const boost::json::value* at_pointer(const boost::json::value& root, std::string_view pointer) {
  boost::system::error_code ec;
  return root.find_pointer(pointer, ec);
}

// Without a project there is no ledger to write to and the call does nothing. The payload is taken
// by value because the coroutine may be suspended while it is still needed.
rt::Task<void> write_row(TurnSpawn const* spawn, LedgerEventType type, boost::json::object payload) {
  if (!spawn->project_id) co_return;
  co_await write_orchestration_event(spawn->app, *spawn->project_id, actor_of(*spawn), type,
                                     boost::json::serialize(payload));
}

// The event goes on as the old reader sent it: its prompts registered, the
// status tile fed, the observers told, then the channel.
rt::Task<void> forward(const TurnSpawn* spawn, events::AgentEvent event) {
  const auto& entry = *spawn->entry;
  if (spawn->agents) {
    note_session_event(*spawn->agents, spawn->session_id, entry, event);
    // For the status tile the project shown by a shell chat comes before the session's project.
    // With neither, the status feed is skipped.
    if (auto project = entry.shell_project_id ? entry.shell_project_id : entry.project_id) {
      auto fed = feed_session_status(spawn->agents->statuses, spawn->agents->status_feeds,
                                     spawn->session_id, *project, event);
      co_await std::move(fed);
    }
  }
  // Observers hear the event before it goes to the channel, so what they do on it has begun by the
  // time a listener there can react.
  if (auto observers = observers_of(spawn->app)) observers->event(spawn->session_id, event);
  if (entry.channel) entry.channel->send_json(events::agent_event_to_json(event));
}

// The task's own reports (silence, model in use, closed sub-agents) go to
// the channel only: they are no output of the program.
void send_only(const TurnSpawn* spawn, const events::AgentEvent& event) {
  // Skips the observers and the status feed that forward serves, and does nothing for a session
  // without a channel.
  if (spawn->entry->channel) spawn->entry->channel->send_json(events::agent_event_to_json(event));
}

// Returns false both when the pipe is already gone and when the write fails. Callers treat the two
// alike: the session can no longer be spoken to.
rt::Task<bool> write_input(std::shared_ptr<SessionStdin> input, std::string line) {
  // Held across the whole write, so two writers cannot mix their lines and close_input cannot pull
  // the pipe away halfway through one.
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open()) co_return false;
  auto written = co_await write_claude_stdin_line(input->pipe, std::move(line));
  co_return written.has_value();
}

// Takes the same mutex as write_input and so waits for a line being written. Resetting the pipe
// makes later writes return false instead of touching a closed pipe.
rt::Task<void> close_input(std::shared_ptr<SessionStdin> input) {
  auto guard = co_await input->mutex.lock();
  if (input->pipe) {
    boost::system::error_code ignored;
    input->pipe->close(ignored);
    input->pipe.reset();
  }
}

// Writes the initialize line before the prompt, when both are due. A false result makes
// role_turn_task skip the reader loop and end the turn as InputFailed.
rt::Task<bool> open_claude_turn(const TurnSpawn* spawn) {
  if (spawn->needs_initialize) {
    const bool sent = co_await write_input(spawn->entry->input, write_claude_initialize());
    if (!sent) co_return false;
  }
  if (spawn->stdin_prompt) {
    // One line: the text block first, then each picture in order.
    std::string line = claude_stdin_line(user_message(*spawn->stdin_prompt, spawn->stdin_images));
    const bool sent = co_await write_input(spawn->entry->input, std::move(line));
    // Cleared whether or not the write worked: the attempt is over either way, and nothing here
    // writes the first prompt a second time.
    spawn->entry->initial_prompt_unwritten.store(false);
    if (!sent) co_return false;
  }
  co_return true;
}

// Silence: the liveness event, the gates left unanswered, the one nudge.
rt::Task<void> silence_tick(const TurnSpawn* spawn, TurnState* state) {
  // Times in this task come from the input's clock, as turn_start, last_output_at and the gates'
  // opening times do, so they can be subtracted from each other.
  const auto now = spawn->input->now();
  const auto silent =
      std::chrono::duration_cast<std::chrono::seconds>(now - state->last_output_at).count();
  // Clamped before the cast: a difference of -1 turned into an unsigned number would read as an
  // enormous silence.
  send_only(spawn, events::Liveness{static_cast<std::uint64_t>(std::max<long>(silent, 0))});
  // Drops the gates whose prompt is no longer registered. One left in the list would later be
  // logged as stalled and would also hold back the wrap-up nudge below.
  if (spawn->agents)
    std::erase_if(state->pending_gates, [&](const GateRecord& gate) {
      return !pending_prompt_lookup(spawn->agents->prompts, gate.tool_use_id);
    });
  for (auto& gate : state->pending_gates) {
    const auto open = std::chrono::duration_cast<std::chrono::seconds>(now - gate.opened);
    // A gate is reported once, on the first tick at or after kGateStallAfter. Later ticks pass
    // over it, though it stays in the list while its prompt is pending.
    if (gate.liveness_reported || open < kGateStallAfter) continue;
    // Set before the ledger write is awaited, so a write that goes wrong does not bring the same
    // warning back on every tick.
    gate.liveness_reported = true;
    QB_WARN(kTarget,
            "seat liveness: this role-turn is latched on Running with an UNANSWERED gate and a "
            "silent child -- it is blocked on a control_response that has not arrived. Nothing "
            "will resolve it automatically (an autonomous gate would already have been answered "
            "server-side); it needs an operator answer or a cancel. Card-independent detection "
            "(D3).",
            {"project_id", spawn->project_id.value_or("")}, {"role_id", actor_of(*spawn)},
            {"session_id", spawn->session_id}, {"tool_use_id", gate.tool_use_id},
            {"tool", gate.tool}, {"outstanding_seconds", open.count()},
            {"silent_seconds", silent});
    if (project_turn(*spawn)) {
      boost::json::object payload;
      payload["session_id"] = spawn->session_id;
      payload["tool_use_id"] = gate.tool_use_id;
      payload["tool"] = gate.tool;
      payload["outstanding_seconds"] = open.count();
      co_await write_row(spawn, LedgerEventType::GateStalled, std::move(payload));
    }
  }
  // Counts the whole turn, not the current silence: output resets the silence but leaves this
  // figure growing.
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(now - state->turn_start);
  // An open gate holds the nudge back, since the program is then waiting for an answer. Because
  // this runs on a silence tick, a turn that prints without pause gets the nudge at its first
  // pause after the threshold.
  if (spawn->agent_id != "claude" || !state->pending_gates.empty() || state->wrapup_nudged ||
      spawn->shell_session || running < kWrapUpAfter)
    co_return;
  // Set before the write, so one failed attempt uses up the nudge. Whether it arrived is kept
  // apart in nudge_delivered.
  state->wrapup_nudged = true;
  state->nudge_delivered = co_await write_input(
      spawn->entry->input, claude_stdin_line(user_message(std::string(kWrapUpNudgeText), {})));
  QB_INFO(kTarget,
          "turn budget: this role-turn passed the soft wall-clock threshold while still "
          "streaming, so ONE wrap-up nudge was written to its stdin. This is advisory only: "
          "nothing is cancelled and the nudge never repeats. delivered=false means the session or "
          "its stdin was already gone.",
          {"project_id", spawn->project_id.value_or("")}, {"role_id", actor_of(*spawn)},
          {"session_id", spawn->session_id}, {"running_seconds", running.count()},
          {"silent_seconds", silent}, {"delivered", state->nudge_delivered});
  // The project id alone is enough of a test here, as shell sessions have already returned above.
  if (spawn->project_id) {
    boost::json::object payload;
    payload["session_id"] = spawn->session_id;
    payload["running_seconds"] = running.count();
    payload["delivered"] = state->nudge_delivered;
    co_await write_row(spawn, LedgerEventType::TurnNudged, std::move(payload));
  }
}

// Closes every sub-agent still watched; true when the watch is over.
rt::Task<bool> linger_over(const TurnSpawn* spawn, bool take_all) {
  // Without a dispatcher or a project nothing can be watched, so the wait counts as over and the
  // turn is free to end.
  auto dispatcher = dispatcher_of(*spawn);
  if (!dispatcher || !spawn->project_id) co_return true;
  const auto now = spawn->input->now();
  // While the watch is active nothing is closed, not even with take_all. The caller asks again on
  // the next event or linger tick.
  if (subagent_watch_active(*dispatcher, *spawn->project_id, now)) co_return false;
  std::vector<std::string> left;
  // take_all empties the list whatever the deadline says and is used when a result ends the turn
  // at once. The other branch, used while lingering, takes what has expired by now.
  if (take_all) {
    left = dispatcher
               ->with_existing(*spawn->project_id,
                               [](ActivePipeline& e) {
                                 std::vector<std::string> ids(e.subagent_watch.begin(),
                                                              e.subagent_watch.end());
                                 // The list and its deadline go together. A deadline left behind
                                 // would be taken over by the project's next sub-agent, because
                                 // track_subagents sets one only when none is there.
                                 e.subagent_watch.clear();
                                 e.subagent_deadline.reset();
                                 return ids;
                               })
               .value_or(std::vector<std::string>{});
  } else {
    left = take_expired_subagent_watch(*dispatcher, *spawn->project_id, now);
  }
  // The ids were moved out of the live entry first, so the events are sent after the callback has
  // returned. Each one tells the channel that its sub-agent is done.
  for (auto& id : left)
    send_only(spawn, events::SubagentActivity{std::move(id), events::SubagentPhase::Done,
                                              std::nullopt, std::nullopt});
  co_return true;
}

// The sub-agents a project's turn waits on, in its live entry.
std::optional<std::string> track_subagents(const TurnSpawn& spawn, TurnState& state,
                                           const events::AgentEvent& event,
                                           TurnClock::time_point now) {
  // Returns the id of a sub-agent that this event closed without saying so itself. handle_event
  // then sends a Done for it after the event has been forwarded.
  auto dispatcher = dispatcher_of(spawn);
  if (!dispatcher || !spawn.project_id) return std::nullopt;
  // True only when the id was being watched, so an ordinary tool's result is not mistaken for a
  // sub-agent's end. The last id to leave also clears the deadline.
  const auto remove = [&](const std::string& id) {
    return dispatcher
        ->with_existing(*spawn.project_id,
                        [&](ActivePipeline& e) {
                          const bool had = e.subagent_watch.erase(id) > 0;
                          if (e.subagent_watch.empty()) e.subagent_deadline.reset();
                          return had;
                        })
        .value_or(false);
  };
  if (const auto* activity = std::get_if<events::SubagentActivity>(&event)) {
    // A Done event goes to the channel by itself. Returning its id as well would make handle_event
    // announce the same end twice.
    if (activity->phase == events::SubagentPhase::Done) {
      remove(activity->parent_tool_use_id);
    } else if (!activity->parent_tool_use_id.empty()) {
      // The turn keeps a list of its own beside the project's, so that release_subagent_watch can
      // take out what this turn added and leave the rest.
      state.watched_subagents.insert(activity->parent_tool_use_id);
      dispatcher->with_entry(*spawn.project_id, [&](ActivePipeline& e) {
        e.subagent_watch.insert(activity->parent_tool_use_id);
        // The first sub-agent sets the deadline and later ones do not move it: with one started at
        // 0 s and another at 5 s, both are waited for until 0 s plus kSubagentLinger. A new
        // deadline starts only after the list has been empty.
        if (!e.subagent_deadline) e.subagent_deadline = now + kSubagentLinger;
      });
    }
    return std::nullopt;
  }
  if (const auto* result = std::get_if<events::ToolResult>(&event)) {
    // Tool results reach this for all tools. Only an id in the watch list closes something.
    if (remove(result->id)) return result->id;
    return std::nullopt;
  }
  // A sub-agent run in the background ends with its task notification.
  if (const auto* system = std::get_if<events::SystemEvent>(&event);
      system && system->subtype == "task_notification" && system->raw.is_object()) {
    // The id comes from the raw notification, so it may be missing or not a string. Either case
    // closes nothing.
    const auto* id = system->raw.as_object().if_contains("tool_use_id");
    if (id && id->is_string() && remove(std::string(id->as_string())))
      return std::string(id->as_string());
  }
  return std::nullopt;
}

// The sub-agents of a turn die with its process group: whatever of them the
// project still watches (a cancel, a program gone before its result) is
// closed, so that no later turn of the project lingers on them.
void release_subagent_watch(const TurnSpawn* spawn, TurnState* state) {
  // Runs after the processes have been torn down. For a turn that started no sub-agent it is a
  // no-op and leaves the project's entry untouched.
  auto dispatcher = dispatcher_of(*spawn);
  if (!dispatcher || !spawn->project_id || state->watched_subagents.empty()) return;
  auto left = dispatcher
                  ->with_existing(*spawn->project_id,
                                  [&](ActivePipeline& e) {
                                    std::vector<std::string> ids;
                                    // Goes through this turn's ids rather than the project's list.
                                    // An id already closed by its result is no longer there, erase
                                    // gives 0, and no second Done is sent.
                                    for (const auto& id : state->watched_subagents)
                                      if (e.subagent_watch.erase(id) > 0) ids.push_back(id);
                                    // The deadline stays if other sub-agents of the project are
                                    // still being watched, as it belongs to the whole list.
                                    if (e.subagent_watch.empty()) e.subagent_deadline.reset();
                                    return ids;
                                  })
                  .value_or(std::vector<std::string>{});
  state->watched_subagents.clear();
  for (auto& id : left)
    send_only(spawn, events::SubagentActivity{std::move(id), events::SubagentPhase::Done,
                                              std::nullopt, std::nullopt});
}

// The agent program's own session id: kept once on the live record, and
// for a role of a project in its conversation's cli_session_ids.
rt::Task<void> capture_cli_session(const TurnSpawn* spawn, TurnState* state,
                                   events::SessionStart start) {
  // The first session id that is not empty wins. A program that prints another start line later in
  // the turn does not change what was recorded.
  if (state->recorded_cli_session_id || start.session_id.empty()) co_return;
  state->recorded_cli_session_id = start.session_id;
  // A resumed program normally reports the id it was asked for. A different one means it began a
  // new conversation without the earlier context, which the app is told through an event.
  if (spawn->resume_id && *spawn->resume_id != start.session_id) {
    QB_INFO(kTarget, "session resume did not take: the program started a conversation of its own",
            {"session_id", spawn->session_id}, {"requested_id", *spawn->resume_id});
    const std::string payload = boost::json::serialize(boost::json::object{
        {"agentId", to_wire(start.agent_id)}, {"requestedId", *spawn->resume_id}});
    if (auto sent = events::emit("session-resume-fallback", payload); !sent)
      QB_WARN(kTarget, "failed to emit session-resume-fallback",
              {"error", sent.error().message()});
  }
  // The id is kept by project and role, so a turn lacking either, or a shell chat, stops after
  // noting it in the state.
  if (!spawn->project_id || !spawn->role_id || spawn->shell_session) co_return;
  // The card the turn started on comes first, then the one bound to the live entry. With neither,
  // the id is kept under an empty card.
  const std::string card =
      spawn->started_card_id.value_or(spawn->entry->bound_card_id.value_or(""));
  // The role's next turn on the same card resumes this conversation.
  if (spawn->agents)
    remember_live_cli_session(*spawn->agents, *spawn->project_id, *spawn->role_id, card,
                              start.session_id);
  // From here on a failure costs only the durable copy: it is logged and the turn goes on, with
  // the id still remembered in memory for this run of the app.
  auto pool = db::app_pool(spawn->app);
  if (!pool) {
    QB_WARN(kTarget, "reader: durable role-turn cli_session_id persist failed (non-fatal)",
            {"project_id", *spawn->project_id}, {"agent", spawn->agent_id},
            {"role", *spawn->role_id},
            {"error", pool.error() == db::AppPoolGap::NoState
                          ? std::string(kNoSqlStateText)
                          : std::string("quillbark.db connection not initialized")});
    co_return;
  }
  // Two kinds of nothing are told apart. A failed query is logged, while a project that has no
  // conversation yet returns quietly.
  auto conversation = co_await fetch_latest_conversation_id(*pool, *spawn->project_id);
  if (!conversation || !*conversation) {
    if (!conversation)
      QB_WARN(kTarget, "reader: durable role-turn cli_session_id persist failed (non-fatal)",
              {"project_id", *spawn->project_id}, {"agent", spawn->agent_id},
              {"role", *spawn->role_id}, {"error", conversation.error().message()});
    co_return;
  }
  const std::string path = cli_session_json_path(spawn->agent_id, *spawn->role_id);
  // The card is stored beside the session id, so a later reader can tell which card the
  // conversation belonged to.
  const std::string value =
      boost::json::serialize(boost::json::object{{"sid", start.session_id}, {"card", card}});
  // The job owns copies of its three values, as it is handed to the pool and does not depend on
  // this function's locals.
  auto job = [path, value, id = **conversation](db::Connection& c) -> Result<void> {
    // Changes one label inside the JSON column and leaves the other roles' entries alone. COALESCE
    // gives a NULL column an empty object to start from, and json(?2) stores the value as an
    // object; the bare text would go in as a quoted string.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("UPDATE conversations SET cli_session_ids = "
                               "json_set(COALESCE(cli_session_ids, '{}'), ?1, json(?2)) "
                               "WHERE id = ?3"));
    TRY(s.bind(1, path));
    TRY(s.bind(2, value));
    TRY(s.bind(3, id));
    // The UPDATE runs on this step. It returns no rows, so the flag says nothing useful.
    ASSIGN_OR_RETURN(bool row, s.step());
    (void)row;
    return {};
  };
  auto written = co_await pool->run(std::move(job));
  if (!written)
    QB_WARN(kTarget, "reader: durable role-turn cli_session_id persist failed (non-fatal)",
            {"project_id", *spawn->project_id}, {"agent", spawn->agent_id},
            {"role", *spawn->role_id},
            {"error", "UPDATE conversations.cli_session_ids: " + written.error().message()});
}

// The synthesised reports a raw Claude line gives: the model in use.
void note_model_reports(const TurnSpawn& spawn, TurnState& state, const events::AgentEvent& event,
                        std::string_view line,
                        std::vector<std::pair<std::string, std::string>>& reports) {
  // Fills reports with pairs of model and source, "init" or "assistant", for handle_event to send.
  // It also keeps the size of the context for the report made at the result.
  if (spawn.agent_id != "claude") return;
  if (const auto* start = std::get_if<events::SessionStart>(&event)) {
    // The start line and the assistant messages share last_model_reported, so both are judged
    // against the same last report.
    if (auto model = note_reported_model(start->model, state.last_model_reported))
      reports.emplace_back(*model, "init");
    return;
  }
  auto object = json_object_of(line);
  // Messages below the top level are left out, so they change neither the reported model nor the
  // context size of the turn.
  if (!object || message_type(*object) != "assistant" || !is_top_level_message(*object)) return;
  // The object is moved into a value because pointer lookups start from one. It has to stay alive
  // for the lookups below, which return pointers into it.
  const boost::json::value root(std::move(*object));
  if (const auto* model = at_pointer(root, "/message/model"); model && model->is_string())
    if (auto reported = note_reported_model(std::string_view(model->as_string()),
                                            state.last_model_reported))
      reports.emplace_back(*reported, "assistant");
  // Input, cache read and cache creation counts are added together: 5, 1000 and 200 give 1205.
  // Missing or malformed counts are skipped, and if none is found the value stays unset.
  std::optional<std::uint64_t> context;
  for (std::string_view key : {"/message/usage/input_tokens",
                               "/message/usage/cache_read_input_tokens",
                               "/message/usage/cache_creation_input_tokens"}) {
    const auto* count = at_pointer(root, key);
    if (!count) continue;
    std::uint64_t n = 0;
    // Boost.JSON parses a normal positive number as a signed integer and uses the unsigned kind
    // only above the signed range, so both are accepted. A negative count is ignored.
    if (count->is_uint64())
      n = count->as_uint64();
    else if (count->is_int64() && count->as_int64() >= 0)
      n = static_cast<std::uint64_t>(count->as_int64());
    else
      continue;
    const std::uint64_t sum = context.value_or(0);
    // An unsigned sum that wraps comes out smaller than what it started from. That is the test for
    // overflow, and the result then stays at the maximum.
    context = sum + n < sum ? UINT64_MAX : sum + n;
  }
  // The newest message's figure replaces the one before it and is not added to it. A message
  // without usage leaves the earlier figure in place.
  if (context) state.turn_context_tokens = context;
}

// Passed with each live flip as the reason it was not driven by a hop.
constexpr std::string_view kLiveFlipReason =
    "live-marker-stream: an in-progress flip, or a completion for a card this role settled but "
    "did not run; this turn's own-card completion is deferred to the teardown";

// The roles whose verdict governs their own card's completion.
bool carries_verdict_flag(const std::optional<std::string>& role) {
  // A turn without a role compares unequal to all three names and so gives false. The answer also
  // keeps such a role's decisions out of the early flush.
  return role == "reviewer" || role == "tester" || role == "designer";
}

// The card markers of the turn's texts and of the event itself, new ones only.
std::vector<markers::TaskMarker> new_card_markers(TurnState& state,
                                                  const events::AgentEvent& event) {
  // The accumulated texts are parsed again on every event, since a marker may be complete only
  // once a later chunk arrives. The same markers are therefore found many times and sorted out
  // below.
  std::vector<markers::TaskMarker> found = markers::parse_task_markers(state.turn_text);
  for (auto& m : markers::parse_task_markers(state.turn_tail)) found.push_back(std::move(m));
  std::optional<std::string> own_text;
  if (const auto* delta = std::get_if<events::AssistantDelta>(&event)) own_text = delta->text;
  // A marker can also be printed by a command the agent runs. Such text does not enter turn_text,
  // so it is read from the event itself.
  if (const auto* tool = std::get_if<events::ToolUseStart>(&event))
    own_text = tool_command_text(tool->input);
  if (const auto* tool = std::get_if<events::ToolUseDelta>(&event))
    own_text = tool_command_text(tool->partial_input);
  if (const auto* shell = std::get_if<events::Shell>(&event)) own_text = shell->command;
  if (own_text)
    for (auto& m : markers::parse_task_markers(*own_text)) found.push_back(std::move(m));
  // A marker is known by card and status together: "doing" and then "done" for one card are both
  // new, while a second "doing" is dropped here whatever came between.
  std::vector<markers::TaskMarker> fresh;
  for (auto& marker : found) {
    std::pair<std::string, std::string> key{marker.card_id, marker.status};
    if (std::ranges::find(state.seen_card_markers, key) != state.seen_card_markers.end()) continue;
    state.seen_card_markers.push_back(std::move(key));
    fresh.push_back(std::move(marker));
  }
  return fresh;
}

// Card markers move the board while the turn streams: never a `done` card
// back, and never the turn's own card to `done` before its evidence exists.
rt::Task<void> live_card_markers(const TurnSpawn* spawn, TurnState* state,
                                 const events::AgentEvent* event) {
  // The caller has made sure that this is a project turn. The project id below is read without a
  // test.
  auto fresh = new_card_markers(*state, *event);
  if (fresh.empty()) co_return;
  const std::string& project = *spawn->project_id;
  std::vector<markers::TaskMarker> apply;
  for (auto& marker : fresh) {
    // This catches a "doing" first seen after this turn moved the card to done, for example when
    // the text gives "done" and only later the card's first "doing".
    if (marker.status == "doing" && state->live_done_cards.contains(marker.card_id)) {
      if (state->dropped_doing_cards.insert(marker.card_id).second)
        QB_INFO(kTarget,
                "marker flip (live): dropping a `doing` marker that arrived after the card's "
                "`done` (never demote)",
                {"project_id", project}, {"card_id", marker.card_id});
      continue;
    }
    apply.push_back(std::move(marker));
  }
  // The reason goes into the log and the ledger row. It does not decide which markers are held
  // back.
  const auto reason = carries_verdict_flag(spawn->role_id)
                          ? markers::OwnCardWithhold::DeferredUntilVerdictParsed
                          : markers::OwnCardWithhold::DeferredUntilTerminalOutcomeKnown;
  // Splits the markers in two: those kept are applied now, and those withheld are the turn's own
  // card going to done, which is left for the teardown.
  auto held = markers::withhold_card_done_markers(apply, spawn->bound_card_id, true);
  std::size_t deferred_now = 0;
  for (const auto& marker : held.withheld)
    if (std::ranges::find(state->deferred_done_cards, marker.card_id) ==
        state->deferred_done_cards.end()) {
      // Remembered for the teardown and listed once per card.
      state->deferred_done_cards.push_back(marker.card_id);
      ++deferred_now;
    }
  if (deferred_now > 0) {
    // The row names the first withheld card. There is one, because deferred_now counts entries of
    // that same list.
    const std::string card = held.withheld.front().card_id;
    QB_INFO(kTarget,
            "marker deferral: a live turn may not commit terminal `done` for its own card before "
            "the evidence that governs it exists",
            {"project_id", project}, {"card_id", card}, {"role_id", actor_of(*spawn)},
            {"deferred_count", deferred_now}, {"reason", markers::own_card_withhold_text(reason)});
    boost::json::object payload;
    payload["card_id"] = card;
    payload["role_id"] = actor_of(*spawn);
    payload["reason"] = markers::own_card_withhold_text(reason);
    payload["tree"] = "project-identity";
    co_await write_row(spawn, LedgerEventType::MarkerDeferredPendingVerdict, std::move(payload));
  }
  // Held-back markers are recorded above even when nothing is left to apply, so this return has to
  // come after them.
  if (held.kept.empty()) co_return;
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget, "marker flip (live): DbInstances state not registered; skipping flip",
            {"project_id", project});
    co_return;
  }
  // Cards are moved one marker at a time, in the order found. A "doing" and a "done" for one card
  // in the same text therefore reach the board in the order they were written.
  for (const auto& marker : held.kept) {
    // g++ 12 mishandles temporaries inside co_await: every argument is named first.
    std::vector<std::string> cards{marker.card_id};
    std::string to_status = marker.status;
    std::string source = "marker";
    course::HopClearance clearance = course::HopClearance::not_hop_driven(std::string(kLiveFlipReason));
    auto moved = co_await course::flip_role_cards(registry, project, std::move(cards),
                                                  std::move(to_status), std::move(source),
                                                  std::move(clearance));
    // A flip that failed or moved nothing is not noted as a live move. The marker stays in
    // seen_card_markers, so a later event does not try it again.
    if (!moved || moved->empty()) continue;
    if (marker.status == "done")
      state->live_done_cards.insert(marker.card_id);
    else
      state->live_moved_cards.insert(marker.card_id);
  }
}

// In bytes. It bounds the text parsed again on every text or plan event, so the cost of a long
// turn does not grow with all it has said.
constexpr std::size_t kEarlyDecisionWindow = 8000;
// The limit for one flush, not for all of them: three that are stuck hold the teardown for up to
// thirty seconds.
constexpr std::chrono::seconds kEarlyFlushWait{10};

// The last `limit` bytes of the text, cut at a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Moves forward, not back, so the result may be up to three bytes shorter than the limit. For
  // "aé" (three bytes) and a limit of 1, the cut would fall on the second byte of "é" and the
  // result is empty.
  std::size_t at = text.size() - limit;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

// A decision the turn states while it streams goes to the ledger at once,
// once per decision, unless the role's verdict is what its decision row
// records.
void hand_over_early_decision(const TurnSpawn* spawn, TurnState* state) {
  if (carries_verdict_flag(spawn->role_id)) return;
  // The recent part of the full text is tried first and the separate tail only if that gives
  // nothing. Both may still hold a decision handed over earlier.
  auto marker = markers::parse_turn_decision(last_bytes(state->turn_text, kEarlyDecisionWindow));
  if (!marker) marker = markers::parse_turn_decision(state->turn_tail);
  if (!marker) return;
  TurnDecisionRecord decision{.summary = marker->summary,
                              .detail = marker->detail,
                              .impact = marker->impact,
                              .refs = marker->refs,
                              .reference_id = marker->detail_ref};
  // The same statement is parsed again with each chunk that follows, so the key's first insertion
  // lets it through and later ones stop here.
  if (!state->seen_decisions.insert(decision_key(decision)).second) return;
  // The flush writes the reference's traces; the teardown does not again.
  if (decision.reference_id) state->teardown.recorded_references.insert(*decision.reference_id);
  // Shared by the detached flush and the turn, as either may finish first. The flush gets copies
  // and shared handles but not the turn state, which it could outlive.
  auto done = std::make_shared<rt::AsyncEvent>();
  // Stored before the handle is moved into the task below, so the teardown has an event to wait on
  // from the moment the flush starts.
  state->early_flushes.push_back(done);
  rt::spawn_detached("early decision flush",
                     flush_decision_early(spawn->app, *spawn->project_id, actor_of(*spawn),
                                          std::move(decision), spawn->transcript,
                                          spawn->session_id, std::move(done)));
}

// The teardown regenerates decisions.md from the ledger: the rows flushed
// early are in it first (a flush still stuck after the bound is left).
rt::Task<void> await_early_flushes(TurnState* state) {
  // A timeout is ignored on purpose: the wait only gives the rows a chance to be in the ledger
  // before the phases read it.
  for (auto& done : state->early_flushes)
    (void)co_await rt::with_timeout(done->wait(), kEarlyFlushWait);
}

// A read-only role's refused write parks its card for the user.
rt::Task<void> read_only_denial(const TurnSpawn* spawn, events::ToolResult result) {
  // Only a failed tool result of a read-only role in a project gets past this, and its text must
  // also read as a refused write. Other errors do not park the card.
  if (!result.is_error || !spawn->read_only || !project_turn(*spawn) || !spawn->role_id ||
      !reads_as_blocked_write(result.output))
    co_return;
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) co_return;
  std::string project = *spawn->project_id;
  // The bound card, else the card the board gives the role.
  std::optional<std::string> card_of = spawn->bound_card_id;
  // An empty card id counts as no card. The board is read only in that case, and if it cannot be
  // read or gives the role no card, nothing is parked.
  if (!card_of || card_of->empty()) {
    auto board = co_await course::read_course_blob(registry, project);
    if (!board) co_return;
    card_of = course::course_card_lookup(*board, *spawn->role_id);
    if (!card_of || card_of->empty()) co_return;
  }
  std::string card = *card_of;
  std::string reason = "Read-only session blocked a write";
  std::string source = "read-only-denial";
  (void)co_await course::flip_role_cards_blocked(registry, std::move(project), std::move(card),
                                                 std::move(reason), std::move(source));
}

// The text of a synthetic assistant message that carries an API error.
std::optional<std::string> api_error_text(std::string_view line) {
  auto object = json_object_of(line);
  if (!object || message_type(*object) != "assistant") return std::nullopt;
  // The flag must be the boolean true, but the type field counts by its mere presence, whatever
  // its value is.
  const auto* flag = object->if_contains("is_api_error_message");
  const bool api_error = (flag && flag->is_bool() && flag->as_bool()) ||
                         object->contains("api_error_type");
  if (!api_error) return std::nullopt;
  const boost::json::value root(std::move(*object));
  // Takes the text of the first content block only. If that block has no text the message gives
  // nothing, and the turn is not marked as an API error here.
  const auto* text = at_pointer(root, "/message/content/0/text");
  if (!text || !text->is_string()) return std::nullopt;
  return std::string(text->as_string());
}

// A shell session's program lists its MCP servers on its init line; the
// shell MCP registry keeps the newest report of each program session.
void note_mcp_servers(std::string cli_session_id, std::string_view line) {
  auto init = read_stream_init_line(line);
  if (!init) return;
  // An init line without a proper list leaves the earlier report as it was. An empty list is still
  // a report and is recorded.
  const auto* servers = init->if_contains("mcp_servers");
  if (!servers || !servers->is_array()) return;
  record_shell_mcp_servers(std::move(cli_session_id), named_mcp_servers(*servers));
}

// EndsTurn makes read_turn stop and record the end as Result. That also holds when the event
// merely closed the last sub-agent of a lingering turn.
enum class Handled { Continue, EndsTurn };

// One parsed event: bookkeeping, handling, forwarding, and whether it ends
// the turn.
rt::Task<Handled> handle_event(const TurnSpawn* spawn, TurnState* state, events::AgentEvent event,
                               std::string line) {
  auto& entry = *spawn->entry;
  // Counted before anything can return early. Zero at the end means that nothing came at all, and
  // report_program_gone then shows the error output instead.
  ++state->events_seen;
  if (auto* start = std::get_if<events::SessionStart>(&event)) {
    // A native event comes with an empty line, which does not parse, so the version is simply not
    // read for it.
    if (auto object = json_object_of(line)) {
      if (const auto* version = object->if_contains("claude_code_version");
          version && version->is_string()) {
        std::string_view trimmed = trim_white_space(std::string_view(version->as_string()));
        if (!trimmed.empty() && spawn->agent_version) {
          // The version has two holders, each with a mutex of its own. They are locked one after
          // the other and not together, which keeps any lock order out of it.
          std::lock_guard lock(spawn->agent_version->mutex);
          spawn->agent_version->text = std::string(trimmed);
        }
        // The live model switch is allowed on one proven version only.
        if (!trimmed.empty()) {
          std::lock_guard lock(entry.info->mutex);
          entry.info->claude_code_version = std::string(trimmed);
        }
      }
    }
    // Fills in the launch's provider only where the program named none, before the event is stored
    // or forwarded.
    if (!start->provider_id && spawn->provider_id) start->provider_id = spawn->provider_id;
    // A Claude chat kept past its result may begin a turn nobody sent it
    // (a background task's report): the session is busy until that turn's
    // result, so no message goes in meanwhile.
    if (spawn->shell_session && spawn->agent_id == "claude" && state->result_seen &&
        !entry.busy->exchange(true))
      QB_INFO(kTarget, "shell turn: the CLI started a turn by itself; reserved until its Result",
              {"session_id", spawn->session_id});
  }
  if (project_turn(*spawn) && std::holds_alternative<events::ErrorEvent>(event) && !line.empty())
    // A failed model call reads as an error event; its words still belong to
    // the turn's text, where the provider-error quarantine finds them.
    if (auto said = api_error_text(line)) {
      (void)accumulate_turn_text(*state, events::AssistantDelta{*said, std::nullopt});
      // Its words ("Invalid API key · Please run /login") need not read as
      // an API error: the program's own flag says what they are.
      state->api_error_seen = true;
    }
  // Has to come before the decision and card steps below, which read the accumulated text: a
  // marker finished by this chunk would otherwise be noticed one event late.
  if (project_turn(*spawn)) {
    if (accumulate_turn_text(*state, event))
      decision_trace::record_decision_trace(
          "sentinel_boundary_repair", boost::json::object{{"project_id", *spawn->project_id},
                                                          {"session_id", spawn->session_id},
                                                          {"prefix", markers::kMarkerStart}});
  }
  // Only these two kinds of event add to the text, so a new decision cannot appear on any other.
  if (project_turn(*spawn) && (std::holds_alternative<events::AssistantDelta>(event) ||
                               std::holds_alternative<events::Plan>(event)))
    hand_over_early_decision(spawn, state);
  // Runs for every kind of event, unlike the decision step, because a card marker may also stand
  // in a tool's command.
  if (project_turn(*spawn)) co_await live_card_markers(spawn, state, &event);
  if (const auto* tool = std::get_if<events::ToolResult>(&event))
    co_await read_only_denial(spawn, *tool);
  // Each path is kept once, in the order of its first edit.
  if (const auto* edit = std::get_if<events::FileEdit>(&event);
      edit && std::ranges::find(state->edited_files, edit->path) == state->edited_files.end())
    state->edited_files.push_back(edit->path);
  // Stored before the error rewrite further down, so the history keeps the program's own wording
  // while the channel gets the friendlier text.
  push_recent(*state, event);
  if (const auto* system = std::get_if<events::SystemEvent>(&event);
      system && system->subtype == "rate_limit_event")
    co_await note_rate_limit_event(spawn, *system);
  if (const auto* system = std::get_if<events::SystemEvent>(&event);
      system && system->subtype == "model_refusal_no_fallback")
    state->refusal_info = model_refusal(system->raw);
  if (const auto* start = std::get_if<events::SessionStart>(&event);
      start && spawn->shell_session && !start->session_id.empty())
    note_mcp_servers(start->session_id, line);
  // Looked for on each line until something is found. settle_turn_permission is then given it to
  // judge later requests.
  if (spawn->shell_session && spawn->agent_id == "claude" && !state->preapproved_studio_tools &&
      !line.empty())
    state->preapproved_studio_tools = preapproved_studio_tools_of(line);

  if (auto* error = std::get_if<events::ErrorEvent>(&event)) {
    // Tells report_program_gone that the failure has been shown already, so an exit after this
    // error does not produce a second message.
    state->error_reported = true;
    if (spawn->shell_session || spawn->gsd_stage) state->last_error_text = error->message;
    if (error->error_kind == "model_rejected") {
      state->model_rejected_seen = true;
      std::optional<std::string> model;
      {
        // The lock covers just the copy and is released before the model is latched. The shared
        // info comes first, and the entry's own model is used if it holds none.
        std::lock_guard lock(entry.info->mutex);
        model = entry.info->model;
      }
      if (!model) model = entry.model;
      if (model && !model->empty() && spawn->agents)
        latch_rejected_model(*spawn->agents, spawn->agent_id, *model);
      QB_INFO(kTarget,
              "model rejected by account: latched (agent, model) app-wide; later dispatches drop "
              "the flag (260723-fm8)",
              {"agent", spawn->agent_id}, {"model", entry.model.value_or("")});
    }
    if (error->error_kind == "auth_expired" && spawn->provider_id) {
      std::string_view provider = trim_white_space(*spawn->provider_id);
      if (!provider.empty()) {
        // The generic sign-in error is replaced because this seat runs on a provider's key: the
        // message names the provider and the place to change it. The kind changes as well, so a
        // listener can tell the two cases apart.
        error->message = fmt::format(
            "{} rejected the API key for this seat. Update the key in Connections, then send "
            "again.",
            provider);
        error->error_kind = "provider_key_rejected";
      }
    }
  }
  // A person in the loop: what the studio answers itself never reaches the
  // user; what it forwards waits with the role's card.
  if (auto* ask = std::get_if<events::PermissionRequest>(&event)) {
    // May answer the request or alter it. It has to run before the gate is recorded and the event
    // forwarded.
    const PermissionSettled settled =
        co_await settle_turn_permission(spawn, &state->preapproved_studio_tools, ask);
    switch (settled) {
      // Returning here keeps the request from the channel, the observers and the pending gates: it
      // is settled and nobody has to act.
      case PermissionSettled::Answered:
        co_return Handled::Continue;
      // The loop is not left here. It reads on until the input reports the cancel or ends, and the
      // cancelled flag stays set whatever end is recorded then.
      case PermissionSettled::TurnCancelled:
        state->end = TurnEnd::Cancelled;
        state->cancelled = true;
        co_return Handled::Continue;
      case PermissionSettled::Forward:
        break;
    }
  }
  if (auto* question = std::get_if<events::AskUserQuestion>(&event)) {
    const bool answered = co_await settle_turn_question(spawn, question);
    if (answered) co_return Handled::Continue;
  }
  // Only requests that were forwarded get this far. One without a tool use id is listed under its
  // own id, as silence_tick needs something to look it up by.
  if (const auto* ask = std::get_if<events::PermissionRequest>(&event))
    state->pending_gates.push_back(
        GateRecord{ask->tool_use_id.empty() ? ask->id : ask->tool_use_id, ask->tool,
                   spawn->input->now(), false});
  if (const auto* ask = std::get_if<events::AskUserQuestion>(&event))
    state->pending_gates.push_back(
        GateRecord{ask->tool_use_id, "AskUserQuestion", spawn->input->now(), false});
  // The edit always gets the session id, but a card id only when the turn is bound to one.
  // Otherwise the event's card is left as it came.
  if (auto* edit = std::get_if<events::FileEdit>(&event)) {
    if (spawn->bound_card_id) edit->card_id = spawn->bound_card_id;
    edit->session_id = spawn->session_id;
  }

  // Points into the event, which is moved away at the forward call below. After that it may be
  // tested for null but no longer read through.
  auto* result = std::get_if<events::ResultEvent>(&event);
  if (result) {
    state->turn_result = result->subtype;
    using Kind = events::ResultSubtype::Kind;
    // An interrupted turn and one that found no work are not failures, so their text is kept.
    const Kind kind = result->subtype.kind;
    const bool failure = kind != Kind::Success && kind != Kind::CompletedWithNoWork &&
                         kind != Kind::Interrupted;
    // Either sign is enough: the program's own flag, or text that reads as an API error. A
    // successful turn that merely talks about such errors keeps its text.
    if (project_turn(*spawn) && failure &&
        (state->api_error_seen || output_reports_api_error(state->turn_text))) {
      // Measured before the text is cleared. A turn that had said nothing leaves no warning or
      // trace.
      const std::size_t discarded = char_count(state->turn_text);
      state->turn_text.clear();
      if (discarded > 0) {
        QB_WARN(kTarget,
                "role-turn ended in a PROVIDER ERROR -- discarding its accumulated text so it "
                "cannot become work product. A provider error is never fed back into a model.",
                {"project_id", *spawn->project_id}, {"session_id", spawn->session_id},
                {"role_id", actor_of(*spawn)}, {"discarded_chars", discarded});
        boost::json::object trace{{"project_id", *spawn->project_id},
                                  {"session_id", spawn->session_id},
                                  {"discarded_chars", discarded}};
        if (spawn->role_id) trace["role_id"] = *spawn->role_id;
        decision_trace::record_decision_trace("provider_error_output_quarantined",
                                              std::move(trace));
        state->provider_error_discarded = true;
      }
    }
    if (spawn->seat_key) result->seat_key = spawn->seat_key;
    if (spawn->run_id) result->run_id = spawn->run_id;
    // The run's spend: both token counts, charged to the run the turn belongs to.
    if (spawn->project_id && result->run_id) {
      // The test subtracts before it adds, so it cannot overflow itself. Counts of 1200 and 300
      // charge 1500, and a sum beyond the range is held at the maximum.
      const std::uint64_t sum = result->input_tokens > UINT64_MAX - result->output_tokens
                                    ? UINT64_MAX
                                    : result->input_tokens + result->output_tokens;
      if (auto dispatcher = dispatcher_of(*spawn); dispatcher && sum > 0)
        spend_run_tally_add(*dispatcher, *spawn->project_id, *result->run_id, sum);
    }
    if (spawn->bound_card_id) result->card_id = spawn->bound_card_id;
    result->session_id = spawn->session_id;
    // Shell chats and stages have this told to their observers at the end. A project role's
    // outcome is kept in turn_result.
    if (spawn->shell_session || spawn->gsd_stage) state->result_flagged = true;
    // The program is out of its turn: a next message may go in.
    state->result_seen = true;
    // Cleared before the result is forwarded, so a listener that answers the result at once does
    // not find the session still busy.
    entry.busy->store(false);
  }

  std::optional<std::string> closed;
  // Done before the forward, but the id is held back until after it: the channel then sees the
  // result first and the sub-agent's end second.
  if (spawn->project_id) closed = track_subagents(*spawn, *state, event, spawn->input->now());

  std::vector<std::pair<std::string, std::string>> reports;
  note_model_reports(*spawn, *state, event, line, reports);
  // The context size goes out just ahead of the result, once per turn. Clearing it keeps a session
  // that goes on from repeating an old figure.
  if (result && state->turn_context_tokens) {
    send_only(spawn, events::SystemEvent{"turn_context",
                                         boost::json::object{{"context_tokens",
                                                              *state->turn_context_tokens}}});
    state->turn_context_tokens.reset();
  }
  for (const auto& [model, source] : reports) {
    send_only(spawn, events::SystemEvent{
                         "model_reported", boost::json::object{{"model", model}, {"source", source}}});
    decision_trace::record_decision_trace(
        "chat-model-reported",
        boost::json::object{{"project_id", spawn->project_id.value_or(spawn->project_path)},
                            {"decision", source},
                            {"detail", boost::json::object{{"agent", spawn->agent_id},
                                                           {"model", model}}}});
  }
  const auto* started = std::get_if<events::SessionStart>(&event);
  // A copy is needed because forward takes the event over, while capture_cli_session runs after
  // it.
  std::optional<events::SessionStart> start_copy;
  if (started) start_copy = *started;
  // Comes before the forward, while the event is still whole, and only for project turns.
  if (project_turn(*spawn)) co_await reader_dispatch(spawn, state, &event);
  co_await forward(spawn, std::move(event));
  if (closed)
    send_only(spawn, events::SubagentActivity{std::move(*closed), events::SubagentPhase::Done,
                                              std::nullopt, std::nullopt});
  if (start_copy) co_await capture_cli_session(spawn, state, std::move(*start_copy));

  // The result has been seen by now and the turn is only waiting for sub-agents. Each further
  // event may have closed the last one, so the watch is checked again here as well as on the
  // linger tick.
  if (state->lingering) {
    if (co_await linger_over(spawn, false)) co_return Handled::EndsTurn;
    co_return Handled::Continue;
  }
  if (!result) co_return Handled::Continue;
  // An observer that sends more into the session (a stage's next message)
  // keeps it for the next turn: this turn's records are finished and the
  // session takes that message.
  if (spawn->stdin_protocol) {
    // Only a program that takes messages on its input can be kept for another turn. The records of
    // this one are closed first, so the next message starts with fresh ones.
    if (auto observers = observers_of(spawn->app);
        observers && observers->keeps_session(spawn->session_id)) {
      co_await time_machine::finish_session_turn(spawn->session_id);
      // An error of the finished turn must not silence the report if the program is lost during
      // the next one.
      state->error_reported = false;
      co_return Handled::Continue;
    }
  }
  // A project turn outlives its result while its sub-agents are still active. If the watch is no
  // longer active, what is left on the list is closed at once with take_all and the turn ends.
  if (project_turn(*spawn)) {
    auto dispatcher = dispatcher_of(*spawn);
    if (dispatcher && subagent_watch_active(*dispatcher, *spawn->project_id, spawn->input->now())) {
      // From now on read_turn uses the shorter question of whether the linger is over: silence no
      // longer brings liveness reports or the nudge.
      state->lingering = true;
      if (!state->lingering_announced) {
        state->lingering_announced = true;
        // The size is read from the live entry at this moment and only shown. Later changes to the
        // list are not announced again.
        const auto count = dispatcher
                               ->with_existing(*spawn->project_id,
                                               [](ActivePipeline& e) {
                                                 return e.subagent_watch.size();
                                               })
                               .value_or(0);
        (void)emit_orchestration_state(*spawn->project_id,
                                       parse_role_id(spawn->role_id.value_or("coder")),
                                       OrchestrationStatus::Running,
                                       fmt::format("{} background agents", count));
      }
      co_return Handled::Continue;
    }
    (void)co_await linger_over(spawn, true);
  }
  co_return Handled::EndsTurn;
}

// The line with each of the launch's credentials replaced by the redactor's
// marker: hex keys and ids pass the redactor's own shape checks.
std::string mask_launch_secrets(std::string line, const std::vector<std::string>& secrets) {
  // Works on a copy of the line, so the translator still gets the real text and only the
  // transcript is masked.
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so without this test the replacement below would
    // go on without end.
    if (secret.empty()) continue;
    // The search goes on behind the inserted marker. Starting at the same place again would loop
    // without end for a secret that is itself part of the marker.
    for (auto at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + redact::kRedactedMarker.size()))
      line.replace(at, secret.size(), redact::kRedactedMarker);
  }
  return line;
}

// The reader loop: lines and silence until the stream ends, a result ends
// the turn, a lingering turn's sub-agents are gone, or the turn is cancelled.
rt::Task<void> read_turn(const TurnSpawn* spawn, TurnState* state) {
  for (;;) {
    // Chosen anew on each round, because handle_event may have switched the turn to lingering
    // since the last one.
    const auto silence = state->lingering ? std::chrono::milliseconds(kLingerTick)
                                          : std::chrono::milliseconds(kSilenceTick);
    Intake intake = co_await spawn->input->next(silence);
    switch (intake.kind) {
      case Intake::Kind::Silence:
        // A lingering turn has given its result, so silence only raises the question of whether
        // the sub-agents are done or past their deadline.
        if (state->lingering) {
          if (co_await linger_over(spawn, false)) {
            state->end = TurnEnd::Lingered;
            co_return;
          }
          continue;
        }
        co_await silence_tick(spawn, state);
        continue;
      case Intake::Kind::Cancelled:
        state->end = TurnEnd::Cancelled;
        state->cancelled = true;
        co_return;
      case Intake::Kind::End:
        state->last_output_at = spawn->input->now();
        state->end = TurnEnd::StreamEnded;
        co_return;
      // A broken stream is treated like a closed one: if no result came, the loss is reported and
      // the session ends as Lost.
      case Intake::Kind::ReadError:
        QB_WARN(kTarget, "stdout read error", {"e", intake.error},
                {"session_id", spawn->session_id});
        state->end = TurnEnd::StreamEnded;
        co_return;
      // The line is gone, but it proves that the program is alive, so the silence starts again
      // from here.
      case Intake::Kind::Dropped:
        state->last_output_at = spawn->input->now();
        QB_WARN(kTarget, "turn reader: dropped an output line over the 16 MiB line cap",
                {"session_id", spawn->session_id}, {"bytes", intake.dropped_bytes});
        continue;
      // An event that did not come from a text line has nothing for the transcript. The empty line
      // makes the steps that parse raw JSON pass it by.
      case Intake::Kind::Event: {
        state->last_output_at = spawn->input->now();
        auto handled = co_await handle_event(spawn, state, std::move(*intake.event), "");
        if (handled == Handled::EndsTurn) {
          state->end = TurnEnd::Result;
          co_return;
        }
        continue;
      }
      case Intake::Kind::Line: {
        state->last_output_at = spawn->input->now();
        // A blank line resets the silence above but is neither translated nor counted as an event.
        if (intake.line.empty()) continue;
        // The launch's own secrets are replaced first and the general redaction runs on the
        // result, so the stored line has been through both.
        if (spawn->transcript)
          spawn->transcript->append_line(
              redact::redact_secrets(mask_launch_secrets(intake.line, spawn->secrets)));
        // Warned about once per turn, as a program with the wrong encoding would otherwise fill
        // the log line by line.
        if (intake.repaired && !state->lossy_warned) {
          state->lossy_warned = true;
          QB_WARN(kTarget,
                  "turn reader: the agent's output held bytes that are not UTF-8; they read as "
                  "U+FFFD",
                  {"session_id", spawn->session_id});
        }
        // The launch decides which translator reads the lines, and it holds for the whole turn.
        events::AgentEvent event = spawn->event_lines ? translate_native_event_line(intake.line)
                                                      : spawn->translate(intake.line);
        auto handled = co_await handle_event(spawn, state, std::move(event), intake.line);
        if (handled == Handled::EndsTurn) {
          state->end = TurnEnd::Result;
          co_return;
        }
        continue;
      }
    }
  }
}

// Tells the channel why the session ended. A stream that closed before any ending result counts as
// Lost, while a failed first write counts as Failed.
SessionEndReason end_reason(TurnEnd end) {
  switch (end) {
    case TurnEnd::Result:
    case TurnEnd::Lingered:
      return SessionEndReason::Finished;
    case TurnEnd::Cancelled:
      return SessionEndReason::Stopped;
    case TurnEnd::InputFailed:
      return SessionEndReason::Failed;
    case TurnEnd::StreamEnded:
      return SessionEndReason::Lost;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // still warn when a new ending is not handled.
  return SessionEndReason::Lost;
}

std::string_view end_name(TurnEnd end) {
  switch (end) {
    case TurnEnd::Result:
      return "result";
    case TurnEnd::Lingered:
      return "background work ended";
    case TurnEnd::StreamEnded:
      return "output ended";
    case TurnEnd::Cancelled:
      return "cancelled";
    case TurnEnd::InputFailed:
      return "input failed";
  }
  return "";
}

// The text is copied under the lock because the task reading the error output may still be adding
// to it.
std::string error_tail_of(const TurnSpawn& spawn) {
  if (!spawn.error_tail) return {};
  std::lock_guard lock(spawn.error_tail->mutex);
  return std::string(trim_white_space(spawn.error_tail->text));
}

// Droid stops at an action above its permission tier and says so only on
// its error output: that is the turn's result.
constexpr std::string_view kDroidTierAction =
    "Re-run this turn at a higher permission tier (--auto medium or --auto high).";
constexpr std::string_view kDroidTierAdvice =
    "Droid stopped because the action it needed exceeded the chosen permission tier. Re-run the "
    "turn with a higher --auto tier to let it proceed.";

// Both phrases must be there, in any letter case. The first alone could be any refused action, and
// the second names the tier switch that makes the advice fit.
bool permission_tier_stop(std::string_view tail) {
  const std::string lower = ascii_lower(tail);
  return lower.find("insufficient permission to proceed") != std::string::npos &&
         lower.find("re-run with --auto") != std::string::npos;
}

// Stands in for the result the program did not print. It does not pass through handle_event, so
// the outcome, the flag and the recent events are set here.
void synthesise_tier_result(const TurnSpawn* spawn, TurnState* state, const std::string& tail) {
  events::RequiredAction action{std::string(kDroidTierAction), "this Droid exec run",
                                events::ActionResolver::EndUser,
                                events::VendorText{events::VendorText::Kind::Verbatim, tail},
                                std::string(kDroidTierAdvice)};
  events::ResultEvent result;
  result.subtype = events::ResultSubtype::requires_action(std::move(action));
  // Copied out before the result is moved into the event below.
  state->turn_result = result.subtype;
  state->result_flagged = true;
  const events::AgentEvent event(std::move(result));
  push_recent(*state, event);
  if (spawn->entry->channel) spawn->entry->channel->send_json(events::agent_event_to_json(event));
  QB_INFO(kTarget,
          "droid EOF: insufficient-permission stderr tail matched -> synthesized "
          "AgentEvent::Result(RequiresAction)",
          {"session_id", spawn->session_id});
}

// A program that went before its turn's result says so on its channel.
rt::Task<void> report_program_gone(const TurnSpawn* spawn, TurnState* state) {
  const auto& entry = *spawn->entry;
  // The other endings either had a result or were asked for by the user, so there is no loss to
  // explain.
  if (state->end != TurnEnd::StreamEnded && state->end != TurnEnd::InputFailed) co_return;
  // The error output's reader is a task of its own that may not have read
  // the program's last words yet: they are waited for, a little.
  if (spawn->error_done) (void)co_await rt::with_timeout(spawn->error_done->wait(), kExitGrace);
  const std::string tail = error_tail_of(*spawn);
  // The error text is cut to its first kNoOutputTailChars characters. With nothing on the error
  // output either, a fixed sentence is shown in its place.
  if (state->events_seen == 0) {
    // Nothing parseable came: what the program said on its error output is
    // all there is to show.
    std::string message =
        tail.empty() ? std::string(kNoOutputNoTail)
                     : std::string(kNoOutputWithTail) +
                           std::string(first_utf8_chars(tail, kNoOutputTailChars));
    if (spawn->gsd_stage || spawn->shell_session) state->last_error_text = message;
    events::ErrorEvent error{std::move(message), false, std::nullopt};
    push_recent(*state, error);
    if (entry.channel) entry.channel->send_json(events::agent_event_to_json(error));
    if (auto observers = observers_of(spawn->app)) observers->event(spawn->session_id, error);
    QB_WARN(kTarget, "fail-loud: child exited with zero parseable events -> synthesized "
            "AgentEvent::Error",
            {"session_id", spawn->session_id});
  }
  // Checked even when events did arrive, as the program may have worked for a while before it met
  // the refused action.
  const bool tier_stop = permission_tier_stop(tail);
  if (tier_stop) synthesise_tier_result(spawn, state, tail);
  // In both cases the channel already has its explanation, so the general message about a lost
  // program would only repeat it.
  if (state->events_seen == 0 || tier_stop) co_return;
  if (state->error_reported) co_return;
  // Stays empty when there is no real child or when it has not exited within the grace time. The
  // message is then built without an exit code or signal.
  std::optional<process::ExitStatus> status;
  // An in-process turn's stand-in child tells nothing of the turn.
  if (entry.child && !spawn->event_lines)
    status = co_await rt::with_timeout(entry.child->wait(), kExitGrace);
  events::ErrorEvent error;
  error.message = program_gone_text(status);
  error.error_kind = "agent_process_gone";
  QB_WARN(kTarget, "session: the agent program went before its turn's result",
          {"session_id", spawn->session_id}, {"agent_id", entry.agent_id},
          {"exit_code", status && status->code ? *status->code : -1},
          {"signal", status && status->signal ? *status->signal : 0});
  const events::AgentEvent event(std::move(error));
  if (entry.channel) entry.channel->send_json(events::agent_event_to_json(event));
}

// Codex's per-turn home goes with the session. What Codex fetched into it
// that every turn may reuse is first copied to the shared home, when that
// has none yet, so the next turn need not fetch it again.
void release_codex_turn_home(const TurnSpawn* spawn) {
  if (!spawn->codex_home) return;
  const CodexTurnHome& home = *spawn->codex_home;
  // A token refresh during the turn must have reached the user's own file
  // through the link: when it did, that is worth a line in the log.
  if (auto user = codex_user_credential_file(spawn->codex_home_options);
      user && codex_credential_refreshed_through(home, *user))
    QB_INFO(kTarget,
            "codex rewrote the credential during this turn and the refresh wrote THROUGH the "
            "shared inode: the user's own codex credential holds the new token. This is the "
            "positive evidence Phase 185 success criterion 5 asks for.",
            {"session_id", spawn->session_id}, {"overlay_auth", (home.overlay / "auth.json").string()},
            {"user_auth", user->string()});
  // Failing to find the shared home costs only the caches. The turn's own home is still removed
  // below.
  if (auto shared = ensure_shared_codex_home(spawn->codex_home_options); !shared) {
    QB_WARN(kTarget, "cannot resolve layer 1 to warm the codex caches",
            {"error", shared.error().message()});
  } else {
    for (std::string_view name : {"models_cache.json", "installation_id"}) {
      namespace fs = std::filesystem;
      const fs::path target = *shared / name;
      const fs::path source = home.overlay / name;
      std::error_code ec;
      // An existing shared file is left as it is, so the first turn to have one provides it. An
      // error while looking, or no regular file in the turn's home, also skips the name.
      if (fs::exists(target, ec) || ec || !fs::is_regular_file(source, ec)) continue;
      // The temporary file lies in the same directory as the target, so the rename replaces it in
      // one step and another turn cannot read a half-copied file.
      const fs::path temporary = *shared / (std::string(name) + ".quillbark-tmp");
      fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(temporary, target, ec);
      // Catches a failed copy and a failed rename alike. The partial file is removed and the next
      // name is still tried.
      if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        QB_WARN(kTarget, "could not warm the shared codex cache; the next turn refetches it",
                {"file", std::string(name)}, {"error", ec.message()});
      }
    }
  }
  // Comes last, because the credential check and the cache copies above read from this directory.
  if (auto removed = remove_turn_home_overlay(home.overlay, spawn->codex_home_options); !removed) {
    QB_WARN(kTarget,
            "codex turn home release FAILED; the overlay still names a credential and will be "
            "swept at the next app start",
            {"session_id", spawn->session_id}, {"overlay", home.overlay.string()},
            {"error", removed.error().message()});
    QB_WARN(kTarget, "codex turn home not released at teardown; the startup scavenger will sweep it",
            {"session_id", spawn->session_id}, {"error", removed.error().message()});
  }
}

// Everything a finished session leaves behind is ended here, in order; the
// entry goes only after its processes, so its permit is free only once they
// are gone.
rt::Task<void> end_of_stream(const TurnSpawn* spawn, TurnState* state) {
  auto& entry = *spawn->entry;
  // Set before the first wait, so others who look at the entry during the long teardown can
  // already see that the turn is over.
  entry.turn_ended.store(true);
  entry.initial_prompt_unwritten.store(false);
  entry.cancel->set();
  // Whatever waits on this session is answered before it goes.
  std::optional<TeardownMark> mark;
  // The mark is kept until the entry has left the session list further down and is only then let
  // go.
  if (spawn->agents) mark = release_parked_acp_permissions(*spawn->agents, spawn->session_id);
  // Closing the input tells a program that is still reading that nothing more will come, before
  // its processes are ended.
  co_await close_input(entry.input);
  if (entry.child) {
    auto outcome = co_await teardown_agent_child(*entry.child, spawn->session_id);
    // The teardown does not wait for stubborn processes without limit. The detached reaper holds
    // the child by shared pointer, so its handles outlive this entry.
    if (!outcome.gone()) {
      QB_WARN(kTarget, "session end: processes outlived the teardown wait",
              {"session_id", spawn->session_id});
      // The group's reaper keeps its handles until the last of it is gone.
      rt::spawn_detached("reap agent job",
                         reap_job_loop(entry.child, entry.child->job(), spawn->session_id,
                                       entry.child->pid()));
    }
  }
  // Its tunnel listens for any local user: it ends with the program that
  // needed it, not with the last holder of the entry.
  entry.tunnel.reset();
  // Nothing the session started may act for it any more (its tool bearer
  // goes) before the turn's records are finished.
  if (auto observers = observers_of(spawn->app)) observers->processes_gone(spawn->session_id);
  // Follows the end of the processes, so their last changes fall inside the turn's records.
  co_await time_machine::finish_session_turn(spawn->session_id);
  if (spawn->agents) {
    // A shell chat's brokered requests go with it: nobody can answer them now.
    std::size_t shell_left = 0;
    // Counted ahead of settle_session_prompts, which clears up this session's prompts, so that the
    // warning below can still name a number.
    if (spawn->shell_session) {
      std::lock_guard lock(spawn->agents->prompts.shell_mutex);
      for (const auto& [id, request] : spawn->agents->prompts.shell)
        shell_left += request.session_id == spawn->session_id ? 1 : 0;
    }
    settle_session_prompts(spawn->agents->prompts, spawn->session_id);
    if (shell_left > 0)
      QB_WARN(kTarget,
              "shell session ended with requests still pending; they are no longer answerable",
              {"session_id", spawn->session_id}, {"count", shell_left});
    forget_session_status(*spawn->agents->status_feeds, spawn->session_id);
  }
  state->pending_gates.clear();
  // Needs the channel, which is why it happens before the session end is sent.
  release_subagent_watch(spawn, state);
  // A card that still waits on a person for this turn goes back to work.
  if (project_turn(*spawn) && spawn->role_id) {
    std::string project = *spawn->project_id;
    std::string role = *spawn->role_id;
    co_await clear_card_awaiting_permission(spawn->app, std::move(project), std::move(role),
                                            "permission-turn-end");
  }
  release_session_images(entry, "cleanup_session_images on EOF path had errors");
  release_codex_turn_home(spawn);
  // Another session may already stand under the same id. Comparing the entries keeps this teardown
  // from removing that one.
  if (spawn->sessions->find(spawn->session_id) == spawn->entry)
    spawn->sessions->remove(spawn->session_id);
  mark.reset();
  // Last: the stage chain hears that its stage ended, then an observer's
  // own end (a typed stage's) follows the session's.
  if (auto observers = observers_of(spawn->app)) {
    // The last argument says whether the stage reached a real end: a result, or a linger that
    // finished after one. A cancel, a lost program and a failed input all give false.
    if (spawn->gsd_stage)
      observers->stage_end(
          StageEnd{spawn->gsd_stage->project_id, spawn->gsd_stage->stage_id, spawn->session_id,
                   state->cancelled, state->result_flagged, state->last_error_text,
                   state->end == TurnEnd::Result || state->end == TurnEnd::Lingered});
    observers->end(spawn->session_id, state->cancelled);
  }
  QB_INFO(kTarget, "session ended", {"session_id", spawn->session_id},
          {"agent_id", entry.agent_id}, {"end", end_name(state->end)});
  // A session restarted under the same id (a one-shot program's next turn)
  // goes on on the same channel: the channel's end is that session's.
  if (entry.channel_end.claim_end())
    send_session_end(entry.channel, spawn->session_id, end_reason(state->end));
  // Set last, so whoever waits for the session to end finds the processes, prompts and list entry
  // already dealt with.
  entry.ended->set();
}

rt::Task<void> run_teardown_phases(const TurnSpawn* spawn, TurnState* state) {
  // Holds references to the spawn and the state. Each phase is awaited before the next begins, so
  // what one leaves in the state is there for those after it.
  TurnContext context{*spawn, *state};
  for (auto& phase : teardown_phases()) {
    // A slot without a step keeps its place in the order and has nothing to call.
    if (!phase.step) continue;
    co_await phase.step(context);
  }
}

}  // namespace

// The order of the list is the order of the run, so moving an entry changes what the later phases
// find in the state. The names are labels and the empty step marks a slot that is passed over.
std::array<TurnPhase, kTeardownPhaseCount> teardown_phases() {
  return {{{"verdict reading", verdict_reading_phase},
           {"decision ledger", decision_ledger_phase},
           {"own-card teardown", own_card_phase},
           {"refusal recovery and completion fallbacks", completion_phase},
           {"turn-end commit", turn_end_commit_phase},
           {"request loop", {}},
           {"lead plan and needs-user park", role_log_phase},
           {"verdict loops", approval_arms_phase},
           {"drain and guards", turn_end_drain_phase},
           {"refusal dispatch", refusal_dispatch_phase},
           {"settle boundary", settle_boundary_phase},
           {"settle", settle_phase}}};
}

// Both the category and the explanation must be there as strings. With half of the pair missing
// the refusal counts as not described.
std::optional<std::pair<std::string, std::string>> model_refusal(const boost::json::value& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  const auto* category = object->if_contains("api_refusal_category");
  const auto* explanation = object->if_contains("api_refusal_explanation");
  if (!category || !category->is_string() || !explanation || !explanation->is_string())
    return std::nullopt;
  return std::pair{std::string(category->get_string()), std::string(explanation->get_string())};
}

// Takes assistant text and plans and ignores other events. The result speaks for turn_text alone,
// as the tail gets the same chunk and its repair is not counted twice.
bool accumulate_turn_text(TurnState& state, const events::AgentEvent& event) {
  bool repaired = false;
  if (const auto* delta = std::get_if<events::AssistantDelta>(&event)) {
    repaired = append_chunk(state.turn_text, delta->text);
    (void)append_chunk(state.turn_tail, delta->text);
  } else if (const auto* plan = std::get_if<events::Plan>(&event)) {
    append_plan(state.turn_text, *plan);
    append_plan(state.turn_tail, *plan);
  } else {
    return false;
  }
  // The size in bytes is at least the number of characters, so this cheap test misses no text that
  // is too long. With many multi-byte characters it may pass early, and keep_last_chars then
  // counts properly and cuts nothing.
  if (state.turn_text.size() > kTurnTextChars) keep_last_chars(state.turn_text, kTurnTextChars);
  if (state.turn_tail.size() > kTurnTailChars) keep_last_chars(state.turn_tail, kTurnTailChars);
  return repaired;
}

// Judges by wording, as the programs share no error code for this. "Write blocked by sandbox" is
// true; "shell command denied" is false, because it names neither a sandbox nor a read-only or
// plan mode.
bool reads_as_blocked_write(std::string_view output) {
  const std::string text = ascii_lower(output);
  const auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  // Codex words a sandboxed write as the operating system does.
  if (has("read-only file system")) return true;
  const bool writes = has("write") || has("edit") || has("apply_patch") || has("apply patch") ||
                      has("create file") || has("shell") || has("command");
  // Without a word for a changing action the text is not about a write: a bare "plan mode: access
  // denied" stops here.
  if (!writes) return false;
  // Needed for the sandbox wording, since output may mention a sandbox without anything having
  // been refused.
  const bool denied = has("denied") || has("blocked") || has("not allowed") || has("not permitted");
  return has("read-only") || has("read only") || (has("sandbox") && denied) ||
         (has("permission mode") && has("plan")) ||
         (has("plan mode") && (has("denied") || has("not allowed") || has("cannot")));
}

// Agent "codex" and role "coder" give $."codex::coder". Without the quotes a dot or bracket in a
// role id would be read as a step into the JSON.
std::string cli_session_json_path(std::string_view agent, std::string_view role) {
  // A JSON string label: its quote and backslash escaped, so the label is
  // one key whatever the role's id holds.
  std::string label;
  for (char c : std::string(agent) + "::" + std::string(role)) {
    if (c == '"' || c == '\\') label.push_back('\\');
    label.push_back(c);
  }
  return "$.\"" + label + "\"";
}

rt::Task<void> role_turn_task(TurnSpawn given) {
  // The frame of this coroutine keeps the spawn and the state alive for the raw pointers below.
  // That holds because the helpers are awaited; detached work must take copies.
  auto spawn = std::make_shared<const TurnSpawn>(std::move(given));
  TurnState state;
  state.own_card_id = spawn->bound_card_id;
  // Both clocks start together, so the first silence is measured from the start of the turn and
  // not from a zero time.
  state.turn_start = state.last_output_at = spawn->input->now();
  // Taken before the prompt is written here, so the baseline is in place before a program fed on
  // its input begins this turn's work.
  co_await take_turn_start_baseline(spawn.get(), &state);
  bool opened = true;
  if (spawn->stdin_protocol) opened = co_await open_claude_turn(spawn.get());
  if (opened)
    co_await read_turn(spawn.get(), &state);
  else
    state.end = TurnEnd::InputFailed;
  // Must come before end_of_stream, which ends the child and closes the channel: the exit status
  // and the message both depend on them.
  co_await report_program_gone(spawn.get(), &state);
  co_await end_of_stream(spawn.get(), &state);
  // A shell chat and a cancelled turn end with the session. The phases that read verdicts, commit
  // and settle cards do not run for them.
  if (!project_turn(*spawn) || state.cancelled) co_return;
  // The session has ended by now, so no new flush can start while these are being waited for.
  co_await await_early_flushes(&state);
  co_await run_teardown_phases(spawn.get(), &state);
}

}  // namespace qb::agents::turn
