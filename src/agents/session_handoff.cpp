#include "agents/session_handoff.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fmt/ranges.h>
#include "agents/model_switch.h"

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

constexpr std::chrono::milliseconds kCancelWait{2000};
constexpr std::chrono::milliseconds kReleasePause{100};
// A program's output closes as it exits, a moment before its exit can be
// read: how it went is waited for that long.
constexpr std::chrono::milliseconds kExitGrace{2000};

// Writes one line to the session's input; false when it is closed or the write failed.
rt::Task<bool> write_input(std::shared_ptr<SessionStdin> input, std::string line) {
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open()) co_return false;
  auto written = co_await write_claude_stdin_line(input->pipe, std::move(line));
  co_return written.has_value();
}

rt::Task<void> close_input(std::shared_ptr<SessionStdin> input) {
  auto guard = co_await input->mutex.lock();
  if (input->pipe) {
    boost::system::error_code ignored;
    input->pipe->close(ignored);
    input->pipe.reset();
  }
}

struct ReaderSetup {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<LiveSessions> sessions;
  std::shared_ptr<AgentState> agents;
  std::shared_ptr<LiveSession> entry;
  std::string session_id;
  bool is_claude = false;
  bool event_stream = false;
  LineTranslator translate;
  std::optional<std::string> stdin_prompt;
  std::vector<ClaudeImageBlock> stdin_images;
  bool needs_initialize = false;
};

enum class TurnEnd { Result, StreamEnded, Cancelled, InputFailed };

// How the reader ended, and whether the agent had reported a failure of its
// own since its last result (an in-process turn reports its own end).
struct ReadOutcome {
  TurnEnd end = TurnEnd::InputFailed;
  bool error_reported = false;
};

SessionEndReason end_reason(TurnEnd end) {
  switch (end) {
    case TurnEnd::Result:
      return SessionEndReason::Finished;
    case TurnEnd::Cancelled:
      return SessionEndReason::Stopped;
    case TurnEnd::InputFailed:
      return SessionEndReason::Failed;
    case TurnEnd::StreamEnded:
      return SessionEndReason::Lost;
  }
  return SessionEndReason::Lost;
}

std::string_view end_name(TurnEnd end) {
  switch (end) {
    case TurnEnd::Result:
      return "result";
    case TurnEnd::StreamEnded:
      return "output ended";
    case TurnEnd::Cancelled:
      return "cancelled";
    case TurnEnd::InputFailed:
      return "input failed";
  }
  return "";
}

// The turn's first messages to a Claude child: the handshake when the launch
// did not make it, then the prompt.
rt::Task<bool> open_claude_turn(std::shared_ptr<SessionStdin> input, bool needs_initialize,
                                std::optional<std::string> prompt,
                                std::vector<ClaudeImageBlock> images) {
  if (needs_initialize) {
    const bool sent = co_await write_input(input, write_claude_initialize());
    if (!sent) co_return false;
  }
  if (prompt) {
    // One line: the text block first, then each picture in order.
    std::string line = claude_stdin_line(user_message(*prompt, std::move(images)));
    const bool sent = co_await write_input(input, std::move(line));
    if (!sent) co_return false;
  }
  co_return true;
}

// Where a turn's events come from: lines of the child's output or of an
// event pipe, or the events of an HTTP endpoint's stream.
struct EventSource {
  std::optional<process::LineReader> lines;
  std::unique_ptr<AgentEventStream> stream;
};

// The next event; none at the end of the source.
rt::Task<std::optional<events::AgentEvent>> next_event(std::shared_ptr<const ReaderSetup> setup,
                                                       std::shared_ptr<EventSource> source) {
  if (source->stream) co_return co_await source->stream->next();
  for (;;) {
    auto line = co_await source->lines->next();
    if (!line) co_return std::nullopt;
    if (line->empty()) continue;
    if (setup->is_claude) note_claude_init_line(*setup->entry->info, *line);
    co_return setup->event_stream ? translate_native_event_line(*line) : setup->translate(*line);
  }
}

rt::Task<ReadOutcome> forward_events(std::shared_ptr<const ReaderSetup> shared,
                                     std::shared_ptr<EventSource> source) {
  using namespace asio::experimental::awaitable_operators;
  const ReaderSetup& setup = *shared;
  const auto& entry = *setup.entry;
  const auto observers = observers_of(setup.app);
  ReadOutcome read;
  for (;;) {
    auto next = next_event(shared, source);
    auto cancelled = entry.cancel->wait();
    auto raced = co_await (std::move(next) || std::move(cancelled));
    if (raced.index() == 1) {
      read.end = TurnEnd::Cancelled;
      co_return read;
    }
    auto& event = std::get<0>(raced);
    if (!event) {
      read.end = TurnEnd::StreamEnded;
      co_return read;
    }
    if (std::holds_alternative<events::ErrorEvent>(*event)) read.error_reported = true;
    if (setup.agents) {
      note_session_event(*setup.agents, setup.session_id, entry, *event);
      if (auto project = entry.shell_project_id ? entry.shell_project_id : entry.project_id) {
        auto fed = feed_session_status(setup.agents->statuses, setup.agents->status_feeds,
                                       setup.session_id, *project, *event);
        co_await std::move(fed);
      }
    }
    // An observer may take the turn's events as its own (a typed stage).
    if (observers) observers->event(setup.session_id, *event);
    if (entry.channel) entry.channel->send_json(events::agent_event_to_json(*event));
    if (!std::holds_alternative<events::ResultEvent>(*event)) continue;
    // An observer that sends more into the session (a stage's next message)
    // keeps it for the next turn: this turn's records are finished and the
    // session takes that message. Any other session ends here and stays
    // busy, so nothing is written into a program about to stop.
    if (setup.is_claude && observers && observers->keeps_session(setup.session_id)) {
      co_await time_machine::finish_session_turn(setup.session_id);
      entry.busy->store(false);
      read.error_reported = false;
      continue;
    }
    read.end = TurnEnd::Result;
    co_return read;
  }
}

// How the session's program went, when it went by itself: read before the
// teardown, which would kill a program still running.
rt::Task<std::optional<process::ExitStatus>> exit_of_gone_program(
    std::shared_ptr<process::Child> child) {
  co_return co_await rt::with_timeout(child->wait(), kExitGrace);
}

// A session whose program went without a result says so on its channel, as
// an error of its own, unless the agent reported its failure already.
rt::Task<void> report_program_gone(std::shared_ptr<const ReaderSetup> shared, ReadOutcome read) {
  const ReaderSetup& setup = *shared;
  const auto& entry = *setup.entry;
  if (read.end != TurnEnd::StreamEnded && read.end != TurnEnd::InputFailed) co_return;
  if (read.error_reported) co_return;
  std::optional<process::ExitStatus> status;
  // An in-process turn's stand-in child tells nothing of the turn.
  if (entry.child && !setup.event_stream) status = co_await exit_of_gone_program(entry.child);
  events::ErrorEvent error;
  error.message = program_gone_text(status);
  error.error_kind = "agent_process_gone";
  QB_WARN(kTarget, "session: the agent program went before its turn's result",
          {"session_id", setup.session_id}, {"agent_id", entry.agent_id},
          {"exit_code", status && status->code ? *status->code : -1},
          {"signal", status && status->signal ? *status->signal : 0});
  const events::AgentEvent event(std::move(error));
  if (entry.channel) entry.channel->send_json(events::agent_event_to_json(event));
}

// Everything a finished session leaves behind is ended here; the entry goes
// only after its processes, so its permit is free only once they are gone.
rt::Task<void> end_session(std::shared_ptr<const ReaderSetup> shared, TurnEnd end) {
  const ReaderSetup& setup = *shared;
  auto& entry = *setup.entry;
  entry.turn_ended.store(true);
  entry.cancel->set();
  co_await close_input(entry.input);
  if (entry.child) {
    auto outcome = co_await teardown_agent_child(*entry.child, setup.session_id);
    if (!outcome.gone())
      QB_WARN(kTarget, "session end: processes outlived the teardown wait",
              {"session_id", setup.session_id});
  }
  // Its tunnel listens for any local user: it ends with the program that
  // needed it, not with the last holder of the entry.
  entry.tunnel.reset();
  // Nothing the session started may act for it any more (its tool bearer
  // goes) before the turn's records are finished.
  if (auto observers = observers_of(setup.app)) observers->processes_gone(setup.session_id);
  co_await time_machine::finish_session_turn(setup.session_id);
  if (setup.agents) {
    settle_session_prompts(setup.agents->prompts, setup.session_id);
    forget_session_status(*setup.agents->status_feeds, setup.session_id);
  }
  release_session_images(entry, "session end: prompt image cleanup had errors");
  if (setup.sessions->find(setup.session_id) == setup.entry)
    setup.sessions->remove(setup.session_id);
  // Last: an observer's end (a typed stage's) follows the session's own.
  if (auto observers = observers_of(setup.app))
    observers->end(setup.session_id, end == TurnEnd::Cancelled);
  QB_INFO(kTarget, "session ended", {"session_id", setup.session_id}, {"agent_id", entry.agent_id},
          {"end", end_name(end)});
  // A session restarted under the same id (a one-shot program's next turn)
  // goes on on the same channel: the channel's end is that session's.
  if (entry.channel_end.claim_end())
    send_session_end(entry.channel, setup.session_id, end_reason(end));
  entry.ended->set();
}

rt::Task<void> run_turn_reader(ReaderSetup given, EventSource given_source) {
  auto setup = std::make_shared<const ReaderSetup>(std::move(given));
  auto source = std::make_shared<EventSource>(std::move(given_source));
  bool opened = true;
  if (setup->is_claude)
    opened = co_await open_claude_turn(setup->entry->input, setup->needs_initialize,
                                       setup->stdin_prompt, setup->stdin_images);
  ReadOutcome read;
  if (opened) read = co_await forward_events(setup, source);
  co_await report_program_gone(setup, read);
  co_await end_session(setup, read.end);
}

using Handle = std::pair<std::string, std::string>;

// A launch the hand-off cannot take: its child is reaped before the refusal.
rt::Task<Result<Handle>> refuse_after_reap(std::string session_id,
                                           std::shared_ptr<process::Child> child,
                                           std::string text) {
  ReapHold hold{std::move(child), std::nullopt};
  co_await reap_failed_launch(std::move(session_id), std::move(hold));
  co_return fail(ErrorKind::Internal, std::move(text));
}

}  // namespace

boost::json::value spawn_trace_details(const HandOffValues& values,
                                       const std::vector<std::string>& argv) {
  boost::json::object details;
  details["agent"] = values.agent_id;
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
    auto out = child->take_stdout();
    if (!out.is_open())
      co_return co_await refuse_after_reap(session_id, child, std::string(kNoStdoutPipe));
    auto err = child->take_stderr();
    if (!err.is_open())
      co_return co_await refuse_after_reap(session_id, child, std::string(kNoStderrPipe));
    stderr_pipe.emplace(std::move(err));
    if (!outcome.event_stream && !outcome.endpoint_stream) source.emplace(std::move(out));
    if (outcome.launched->input)
      entry->input->pipe = std::move(outcome.launched->input);
    else if (auto in = child->take_stdin(); in.is_open())
      entry->input->pipe = std::make_shared<asio::writable_pipe>(std::move(in));
    entry->pid = child->pid();
    entry->child = std::move(child);
    entry->tunnel = std::move(outcome.launched->tunnel);
  } else {
    QB_DEBUG(kTarget,
             "no child on this transport: the Job Object is created empty and the turn-cancel "
             "signal is the teardown",
             {"session_id", session_id}, {"agent_id", values.agent_id});
  }
  const bool stream_events = outcome.event_stream.has_value() || outcome.endpoint_stream;
  if (outcome.event_stream) source.emplace(std::move(*outcome.event_stream));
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
  if (values.shell) {
    entry->effort = values.effort;
    entry->permission_level = values.permission_level;
  }
  entry->spawn_permission_level = values.spawn_permission_level;
  entry->channel = values.channel;
  entry->permit = std::move(values.permit);
  entry->info->model = values.model;
  if (outcome.cancel) entry->cancel = outcome.cancel;
  entry->first_prompt_pending->store(values.first_prompt);
  entry->first_prompt = values.first_prompt;
  entry->fresh_start = values.fresh_start;
  entry->shell = values.shell;
  entry->plan_only = values.shell && values.plan_only;
  values.sessions->insert(session_id, entry);

  ReaderSetup setup{
      .app = values.app,
      .sessions = values.sessions,
      .agents = values.agents,
      .entry = entry,
      .session_id = session_id,
      .is_claude = values.agent_id == "claude" || values.agent_id == "anthropic-compat",
      .event_stream = stream_events,
      .translate = std::move(outcome.translate),
      .stdin_prompt = std::move(outcome.stdin_prompt),
      .stdin_images = std::move(outcome.stdin_images),
      .needs_initialize = outcome.needs_initialize};
  setup.is_claude = setup.is_claude && !stream_events;
  EventSource events_from;
  if (outcome.endpoint_stream)
    events_from.stream = std::move(outcome.endpoint_stream);
  else
    events_from.lines.emplace(
        std::move(*source),
        process::LineReader::Options{.max_line = kEventLineMaxBytes, .strip_cr = true});
  rt::spawn_detached("session turn reader",
                     run_turn_reader(std::move(setup), std::move(events_from)));
  if (stderr_pipe)
    spawn_stderr_reader(session_id, std::move(*stderr_pipe), std::make_shared<SharedText>(),
                        std::make_shared<SharedText>());
  co_return std::pair{session_id, values.agent_id};
}

rt::Task<bool> cancel_role_turn(std::shared_ptr<AgentState> agents, std::string session_id) {
  auto sessions = agents->sessions;
  auto entry = sessions->find(session_id);
  if (!entry) co_return false;
  // The agent gets an answer to every parked request before it is stopped.
  if (auto released = sweep_parked_acp_permissions(*agents, session_id); !released.empty()) {
    QB_INFO(kTarget,
            "cancel: released ACP permission(s) still parked, BEFORE the turn-cancel signal, so "
            "each blocked peer gets an orderly refusal rather than a kill",
            {"session_id", session_id}, {"released", released.size()});
    co_await rt::sleep_for(kReleasePause);
  }
  QB_DEBUG(kTarget, "cancel: firing the detached turn's cancel signal before the stdin interrupt",
           {"session_id", session_id});
  entry->cancel->set();
  if (entry->agent_id == "claude")
    (void)co_await write_input(entry->input, claude_stdin_line(interrupt_message()));
  co_await close_input(entry->input);
  (void)co_await rt::with_timeout(entry->ended->wait(), kCancelWait);
  // A request parked since the first release is answered too; the teardown
  // is counted while this cancel finishes.
  TeardownMark mark = release_parked_acp_permissions(*agents, session_id);
  if (sessions->find(session_id) == entry) {
    // The reader is still tearing the child down; the entry goes now and its
    // job ends the group when the last handle on it is dropped.
    sessions->remove(session_id);
  }
  std::vector<std::string> images;
  {
    std::lock_guard lock(entry->info->mutex);
    images = std::exchange(entry->info->image_files, {});
  }
  std::vector<std::string> errs;
  for (const auto& file : images) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) errs.push_back(file + ": " + ec.message());
  }
  if (!errs.empty())
    QB_WARN(kTarget, "cleanup_session_images on cancel path had errors", {"session_id", session_id},
            {"errs", fmt::format("{}", fmt::join(errs, "; "))});
  {
    std::lock_guard lock(mark.counts->mutex);
    auto it = mark.counts->by_session.find(mark.session_id);
    if (it != mark.counts->by_session.end() && --it->second == 0) mark.counts->by_session.erase(it);
  }
  co_return true;
}

}  // namespace qb::agents
