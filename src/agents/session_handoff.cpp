/*
 * Turns a finished launch into a registered live session and sets its readers going.
 * hand_off_session first secures the child's job and pipes, then settles on one source of events,
 * records the spawn, fills the LiveSession entry and inserts it. Only after that does it detach
 * the role-turn task and, for a child, the stderr reader, so the caller gets the handle without
 * waiting for the turn. Refusals all come before the insert and leave no entry behind.
 */
#include "agents/session_handoff.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <variant>

#include "agents/adapters/stream_lines.h"
#include "agents/child_control.h"
#include "agents/claude_stdin.h"
#include "agents/event_pipe.h"
#include "agents/input/raised_prompts.h"
#include "agents/session_end.h"
#include "agents/session_launch.h"
#include "agents/session_observer.h"
#include "agents/turn/role_turn_task.h"
#include "core/events/agent_event.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "log/log.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

namespace qb::agents {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "quillbark::agents::session";

using Handle = std::pair<std::string, std::string>;

// A launch the hand-off cannot take: its child is reaped before the refusal.
rt::Task<Result<Handle>> refuse_after_reap(std::string session_id,
                                           std::shared_ptr<process::Child> child,
                                           std::string text) {
  // The hold carries no job, so the reaping goes by the child alone. It is awaited before the
  // error is returned; a child that outlives this first try is left to a detached retry.
  ReapHold hold{std::move(child), std::nullopt};
  co_await reap_failed_launch(std::move(session_id), std::move(hold));
  co_return fail(ErrorKind::Internal, std::move(text));
}

}  // namespace

boost::json::value spawn_trace_details(const HandOffValues& values,
                                       const std::vector<std::string>& argv) {
  boost::json::object details;
  details["agent"] = values.agent_id;
  // An absent role or project is written as null, so the record has the same keys for every
  // session.
  details["role"] = values.role_id ? boost::json::value(*values.role_id) : boost::json::value();
  details["project_id"] = values.effective_project_id
                              ? boost::json::value(*values.effective_project_id)
                              : boost::json::value();
  details["cwd"] = values.project_path;
  details["program"] = values.agent_id;
  boost::json::array list;
  for (const auto& arg : argv) list.emplace_back(arg);
  details["argv"] = std::move(list);
  return details;
}

rt::Task<Result<std::pair<std::string, std::string>>> hand_off_session(LaunchOutcome outcome,
                                                                       HandOffValues values) {
  // A reference into this coroutine's own copy of the values, used up to the final return.
  // values.session_id must therefore be copied, never moved, into the entry, the spawn and the
  // readers.
  const std::string& session_id = values.session_id;
  auto entry = std::make_shared<LiveSession>();
  std::optional<asio::readable_pipe> stderr_pipe;
  std::optional<asio::readable_pipe> source;

  if (outcome.launched) {
    auto child = std::make_shared<process::Child>(std::move(outcome.launched->child));
    if (child->pid() <= 0)
      co_return co_await refuse_after_reap(session_id, child, "child has no pid");
    // A shell child was placed in its job by its launch already.
    auto job =
        outcome.in_job ? Result<process::JobHandle>(child->job()) : assign_child_to_job(*child);
    // Without a job a real child is refused. A sentinel only stands in for an in-process turn and
    // may already have exited, so the hand-off goes on and entry->job keeps its initial value.
    if (!job) {
      if (outcome.sentinel_child) {
        QB_DEBUG(kTarget,
                 "job.assign on noop sentinel child failed (process already exited) — benign, "
                 "ignoring",
                 {"error", job.error().message()});
      } else {
        co_return co_await refuse_after_reap(session_id, child, job.error().message());
      }
    } else {
      entry->job = std::move(*job);
    }
    // Both output pipes must be open before anything is registered. Standard input is optional:
    // when neither the launch nor the child offers one, the entry's input pipe is left as it was.
    auto out = child->take_stdout();
    if (!out.is_open())
      co_return co_await refuse_after_reap(session_id, child, std::string(kNoStdoutPipe));
    auto err = child->take_stderr();
    if (!err.is_open())
      co_return co_await refuse_after_reap(session_id, child, std::string(kNoStderrPipe));
    // Kept outside this block because its presence later decides whether error_done exists and
    // whether a stderr reader is started.
    stderr_pipe.emplace(std::move(err));
    // The child's stdout is the event source only when no transport stream replaces it. Otherwise
    // the pipe is still in the local variable and closes at the end of this block.
    if (!outcome.event_stream && !outcome.endpoint_stream) source.emplace(std::move(out));
    if (outcome.launched->input)
      entry->input->pipe = std::move(outcome.launched->input);
    else if (auto in = child->take_stdin(); in.is_open())
      entry->input->pipe = std::make_shared<asio::writable_pipe>(std::move(in));
    // Read before the next line moves the child pointer away.
    entry->pid = child->pid();
    entry->child = std::move(child);
    entry->tunnel = std::move(outcome.launched->tunnel);
  } else {
    QB_DEBUG(kTarget,
             "no child on this transport: the Job Object is created empty and the turn-cancel "
             "signal is the teardown",
             {"session_id", session_id}, {"agent_id", values.agent_id});
  }
  // Taken now because endpoint_stream is moved into the turn's input further down and would test
  // as empty afterwards.
  const bool stream_events = outcome.event_stream.has_value() || outcome.endpoint_stream;
  if (outcome.event_stream) source.emplace(std::move(*outcome.event_stream));
  // Only a launch without a child gets here, since a child with no other stream has already given
  // its stdout as the source. There is thus no process to reap before refusing.
  if (!source && !outcome.endpoint_stream)
    co_return fail(ErrorKind::Internal,
                   "agent '" + values.agent_id +
                       "' dispatched with neither a child process nor a transport event stream, "
                       "so this session has no source to read");
  QB_DEBUG(kTarget, "reader source bound", {"session_id", session_id},
           {"agent_id", values.agent_id}, {"expects_stream_events", stream_events},
           {"is_sentinel_child", outcome.sentinel_child});

  if (values.log)
    decision_trace::append_session_decision(*values.log, session_id, "spawn",
                                            spawn_trace_details(values, outcome.trace_argv));

  // A fresh start outside any project replaces the dormant fresh-start sessions of the same agent
  // and path. Sessions that belong to a project, or that are not dormant, stay. This runs before
  // the insert, so the new entry is not among the candidates.
  if (values.fresh_start && !values.project_id && shell_turn_agent(values.agent_id, values.shell)) {
    auto superseded = values.sessions->remove_if([&](const LiveSession& s) {
      return s.fresh_start && s.dormant && !s.project_id && s.agent_id == values.agent_id &&
             s.project_path == values.project_path;
    });
    for (const auto& [id, gone] : superseded)
      QB_DEBUG(kTarget,
               "FIX-7: superseded a stale dormant anchor on a fresh start() for the same project",
               {"superseded_session_id", id}, {"agent_id", values.agent_id});
  }

  entry->agent_id = values.agent_id;
  entry->project_path = values.project_path;
  entry->model = values.model;
  entry->project_id = values.project_id;
  entry->role_id = values.role_id;
  entry->bound_card_id = values.bound_card_id;
  entry->shell_project_id = values.shell_project_id;
  // Effort and permission level are recorded on the entry for shell sessions only; the spawn
  // permission level below is recorded for every session.
  if (values.shell) {
    entry->effort = values.effort;
    entry->permission_level = values.permission_level;
  }
  entry->spawn_permission_level = values.spawn_permission_level;
  entry->channel = values.channel;
  entry->permit = std::move(values.permit);
  entry->info->model = values.model;
  // An in-process turn already waits on this event, so the entry has to adopt it before the turn's
  // input is built from entry->cancel. Otherwise a cancel through the entry would not reach that
  // task.
  if (outcome.cancel) entry->cancel = outcome.cancel;
  entry->first_prompt_pending->store(values.first_prompt);
  entry->first_prompt = values.first_prompt;
  entry->fresh_start = values.fresh_start;
  entry->shell = values.shell;
  entry->plan_only = values.shell && values.plan_only;
  // Whether the turn talks to the child over standard input. For example, "claude" read through
  // its stdout gives true, while "claude" with an event stream, or "codex" either way, gives
  // false.
  const bool stdin_protocol =
      (values.agent_id == "claude" || values.agent_id == "anthropic-compat") && !stream_events;
  // The task writes the first message; until then the input is not the user's.
  entry->initial_prompt_unwritten.store(stdin_protocol && outcome.stdin_prompt.has_value());
  // Inserted once its fields are set, so a lookup does not find a half-filled entry, and before
  // the task is spawned, so the session is listed by the time its turn runs.
  values.sessions->insert(session_id, entry);

  // The members are initialised in the order written, which matters for the moves out of outcome.
  // Dereferencing source for pipe_input is covered by the earlier refusal: without an endpoint
  // stream it must hold a pipe. error_done is null without a stderr pipe, because then no reader
  // would exist to set it.
  turn::TurnSpawn spawn{
      .app = values.app,
      .sessions = values.sessions,
      .agents = values.agents,
      .entry = entry,
      .session_id = session_id,
      .agent_id = values.agent_id,
      .project_path = values.project_path,
      .project_id = values.project_id,
      .role_id = values.role_id,
      .bound_card_id = values.bound_card_id,
      .started_card_id = values.started_card_id,
      .provider_id = values.provider_id,
      .resume_id = values.resume_id,
      .shell_session = values.shell,
      .read_only = values.read_only,
      .gsd_stage = values.gsd_stage,
      .seat_key = values.seat_key,
      .run_id = values.run_id,
      .stdin_protocol = stdin_protocol,
      .needs_initialize = outcome.needs_initialize,
      .stdin_prompt = std::move(outcome.stdin_prompt),
      .stdin_images = std::move(outcome.stdin_images),
      .event_lines = stream_events,
      .translate = std::move(outcome.translate),
      .input = outcome.endpoint_stream
                   ? turn::stream_input(std::move(outcome.endpoint_stream), entry->cancel)
                   : turn::pipe_input(std::move(*source), entry->cancel),
      .error_tail = std::make_shared<SharedText>(),
      .error_done = stderr_pipe ? std::make_shared<rt::AsyncEvent>() : nullptr,
      .codex_home = std::move(outcome.codex_home),
      .codex_home_options = values.sessions->hooks.codex_home,
      .transcript = values.log,
      .secrets =
          outcome.launched ? std::move(outcome.launched->secrets) : std::vector<std::string>{}};
  // Copied out before spawn is moved into the task. The stderr reader and the turn task share
  // these two objects: one fills the tail and sets the event, the other holds the receiving end.
  auto error_tail = spawn.error_tail;
  auto error_done = spawn.error_done;
  rt::spawn_detached("role turn", turn::role_turn_task(std::move(spawn)));
  if (stderr_pipe)
    spawn_stderr_reader(session_id, std::move(*stderr_pipe), std::make_shared<SharedText>(),
                        std::move(error_tail), std::move(error_done));
  co_return std::pair{session_id, values.agent_id};
}

}  // namespace qb::agents
