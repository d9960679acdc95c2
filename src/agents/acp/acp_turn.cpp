/*
 * Runs a single prompt turn against an ACP agent process, once for Copilot and once for Gemini. A
 * runner checks the command line, spawns the child, wires its pipes into a JSON-RPC connection and
 * builds a flow, the coroutine that does the handshake, opens the session and sends the prompt.
 * race_turn then runs that flow beside the connection's serve loop, the child's exit and the
 * cancel event, and the first to finish decides the outcome. While the prompt runs, session
 * updates go through the notification handler into the same event sink the flow writes to, and
 * leave usage figures in a shared slot that the final result event reads. TurnShared carries what
 * the runner must still know after the race has dropped the flow. The sink is closed last, after
 * any error event.
 */
#include "agents/acp/acp_turn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <utility>

#include "agents/acp/permission_gate.h"
#include "agents/bypass_guard.h"
#include "agents/gemini_launch_mode.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/redact/redact.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using events::ResultSubtype;
using events::VendorDisposition;
using events::VendorOutcome;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::acp";
// After the agent's output ended, how long its exit may take to show.
constexpr auto kExitAfterClose = std::chrono::seconds(3);

// State held by both the flow and its runner through a shared_ptr, because the flow's own frame is
// gone by the time the runner explains a failure.
struct TurnShared {
  std::shared_ptr<UsageSlot> usage = std::make_shared<UsageSlot>();
  // Set once `initialize` is answered. The Copilot runner looks for policy refusals only while
  // this is still false.
  std::atomic<bool> initialized{false};
  // Set by gemini_flow once the session start event was accepted; it decides between
  // FailedBeforeStart and FailedAfterStart.
  std::atomic<bool> started{false};
  std::mutex note_mutex;
  // When present, replaces whatever error text the race produced.
  std::optional<std::string> failure_note;
  // Taken when this object is built, just after the spawn, so the reported duration includes the
  // handshake and not only the prompt.
  std::chrono::steady_clock::time_point child_started = std::chrono::steady_clock::now();
};

// Why a flow stopped. `closed` is copied from the RPC error and makes race_turn wait for the
// child's exit text; errors the flows build themselves leave it false and are reported at once.
struct FlowError {
  std::string text;
  bool closed = false;
};
using FlowResult = std::expected<void, FlowError>;

FlowError flow_error(std::string_view method, const RpcError& error) {
  return FlowError{format_acp_error(method, error), error.closed};
}

// The npos check matters: for blank text, substr would be given npos as its start and throw.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Gives true when the notification was dealt with, false for a method other than session/update.
// The method and parameters are taken by value because the coroutine may still be suspended in
// send after the caller's references have ended.
asio::awaitable<bool> on_notification(std::shared_ptr<SkipUnparseableAcpNotifications> skip,
                                      std::shared_ptr<UsageSlot> usage,
                                      std::shared_ptr<AgentEventSink> sink, AgentId agent,
                                      std::string method, bj::value params) {
  if (skip->skip(method, params)) co_return true;
  if (method != "session/update") co_return false;
  for (auto& event : translate_acp_update(params, agent, *usage)) co_await sink->send(event);
  co_return true;
}

// What the handlers need, copied into them so that they do not depend on the runner's locals.
// `session_id` is the launch's own id, not the sessionId the agent answers to session/new.
struct HandlerContext {
  AgentId agent;
  std::string transport;
  std::string session_id;
  std::shared_ptr<AgentEventSink> sink;
  std::shared_ptr<AgentState> state;
  std::shared_ptr<UsageSlot> usage;
  std::optional<std::chrono::milliseconds> window;
};

// Holds the context in its own frame until the gate has answered, so a permission request can stay
// open while other messages are handled.
asio::awaitable<RpcAnswer> on_permission(HandlerContext context, bj::value params) {
  auto gate =
      handle_acp_permission_request(std::move(params), context.transport, context.session_id,
                                    context.agent, context.sink, context.state, context.window);
  co_return co_await std::move(gate);
}

void register_handlers(JsonRpcConnection& conn, const HandlerContext& context) {
  // One skip object serves the whole connection, so whatever it remembers carries over from one
  // notification to the next.
  auto skip = std::make_shared<SkipUnparseableAcpNotifications>();
  conn.on_notification([skip, usage = context.usage, sink = context.sink, agent = context.agent](
                           const std::string& method, const bj::value& params) {
    return on_notification(skip, usage, sink, agent, method, params);
  });
  conn.on_request("session/request_permission", [context](bj::value params) {
    return on_permission(context, std::move(params));
  });
}

enum class RaceEnd { Flow, ChildExit, Cancelled };

// Check `end` before `flow`: a default `flow` holds success, so a cancelled turn or a child exit
// can carry a flow that looks completed.
struct RaceOutcome {
  RaceEnd end = RaceEnd::Flow;
  FlowResult flow{};
  std::string exit_text{};
};

// Runs the whole turn, since an awaitable does nothing until it is awaited: the flow passed in
// sends its first request only inside this race. The || operator cancels the losing branches once
// one finishes, so a flow that loses stops at its current await.
asio::awaitable<RaceOutcome> race_turn(std::shared_ptr<rt::AsyncEvent> cancel,
                                       std::shared_ptr<JsonRpcConnection> conn,
                                       asio::awaitable<FlowResult> flow,
                                       std::shared_ptr<ExitWatch> child,
                                       std::shared_ptr<StderrTail> tail) {
  // Without a cancel event a private one takes its place; nothing sets it, so that branch cannot
  // win.
  if (!cancel) cancel = std::make_shared<rt::AsyncEvent>();
  auto stop = cancel->wait();
  auto serve = conn->serve();
  auto exit = acp_child_exit_text(child, tail);
  // The grouping fixes the indexes read below. A variant on the left of || is extended, while one
  // on the right is nested: `raced` is 0 for cancel or 1 for the work, and the work is 0 for
  // serve, 1 for the flow and 2 for the exit. Regrouping the operands means changing each
  // std::get.
  auto raced =
      co_await (std::move(stop) || ((std::move(serve) || std::move(flow)) || std::move(exit)));
  RaceOutcome outcome;
  if (raced.index() == 0) {
    outcome.end = RaceEnd::Cancelled;
    co_return outcome;
  }
  // The inner race flattens: serve (never ends), the flow, the child's exit.
  auto& work = std::get<1>(raced);
  if (work.index() == 2) {
    outcome.end = RaceEnd::ChildExit;
    outcome.exit_text = std::move(std::get<2>(work));
    co_return outcome;
  }
  outcome.flow = std::move(std::get<1>(work));
  // The agent's output ended under the flow: its exit, when it follows, says why.
  if (!outcome.flow && outcome.flow.error().closed) {
    auto exit_after = acp_child_exit_text(child, tail);
    // A closed pipe is often seen before the process exit. If the exit shows within the limit, its
    // status and standard error tail replace the bare connection error; on a timeout the flow's
    // error stands.
    auto exited = co_await rt::with_timeout(std::move(exit_after), kExitAfterClose);
    if (exited) {
      outcome.end = RaceEnd::ChildExit;
      outcome.exit_text = std::move(*exited);
    }
  }
  co_return outcome;
}

asio::awaitable<void> write_error_event(std::shared_ptr<AgentEventSink> sink, std::string text) {
  const events::AgentEvent event = events::ErrorEvent{std::move(text), true, std::nullopt};
  co_await sink->send(event);
}

// Values the flow owns, as it runs later than the call that creates it. `ready` is used at most
// once, after the session start event; a flow that fails earlier drops it unsent.
struct FlowInputs {
  std::filesystem::path working_folder;
  std::optional<std::string> model;
  std::string prompt;
  std::optional<std::string> permission_level;
  bool read_only = false;
  std::string session_id;
  std::shared_ptr<AgentEventSink> sink;
  std::optional<ReadySender> ready;
};

// Sends a request and turns an error answer into a FlowError that names the method, for steps
// whose failure ends the flow.
asio::awaitable<std::expected<bj::value, FlowError>> ask(std::shared_ptr<JsonRpcConnection> conn,
                                                         std::string method, bj::value params) {
  auto op = conn->request(method, std::move(params));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(flow_error(method, answer.error()));
  co_return std::move(*answer);
}

// Empty when the answer is no object, or when the id is missing or not a string. An empty string
// still counts as an id.
std::optional<std::string> session_id_of(const bj::value& answer) {
  if (const auto* object = answer.if_object())
    if (const auto* id = object->if_contains("sessionId"); id && id->is_string())
      return std::string(id->get_string());
  return std::nullopt;
}

bj::value new_session_params(const std::filesystem::path& cwd) {
  return bj::object{{"cwd", cwd.string()}, {"mcpServers", bj::array()}};
}

bj::value prompt_params(const std::string& session, const std::string& prompt) {
  return bj::object{{"sessionId", session},
                    {"prompt", bj::array{bj::object{{"type", "text"}, {"text", prompt}}}}};
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The order is the contract: initialize, session/new, allow_all off, the read-only refusal, the
// session start event, the ready signal, then the prompt. Moving the prompt earlier would let the
// agent work before the option is sent or the refusal is made.
asio::awaitable<FlowResult> copilot_flow(std::shared_ptr<JsonRpcConnection> conn,
                                         std::shared_ptr<TurnShared> shared, FlowInputs in) {
  auto init_op = ask(conn, "initialize", acp_initialize_params());
  auto init = co_await std::move(init_op);
  if (!init) co_return std::unexpected(std::move(init.error()));
  shared->initialized.store(true, std::memory_order_release);

  auto created_op = ask(conn, "session/new", new_session_params(in.working_folder));
  auto created = co_await std::move(created_op);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto session = session_id_of(*created);
  if (!session) co_return std::unexpected(FlowError{"session/new answered without a sessionId"});

  // Allow-all makes Copilot run every tool without asking, past the studio's
  // own gate and autonomy guards; it is switched off whatever the level.
  bj::object option{{"sessionId", *session}, {"configId", "allow_all"}, {"value", "off"}};
  // Calls request directly instead of ask, because an error answer here is logged and does not end
  // the turn.
  auto set_op = conn->request("session/set_config_option", std::move(option));
  auto set = co_await std::move(set_op);
  if (!set) {
    QB_INFO(kTarget,
            "copilot-acp: session/set_config_option allow_all rejected                          "
            "(older CLI?) — proceeding; the host-side gate still stands",
            {"error", format_acp_error("session/set_config_option", set.error())},
            {"level", in.permission_level.value_or("<none>")});
  } else if (in.permission_level && iequals_ascii(*in.permission_level, "autonomous")) {
    QB_INFO(kTarget,
            "copilot-acp: allow_all kept off at the autonomous level; the studio's gate answers",
            {"session", in.session_id});
  }

  // Refuses after the handshake but before the session start event and session/prompt, so the
  // user's prompt is not passed to the agent and `ready` is not signalled.
  if (in.read_only) {
    QB_INFO("copilot_fence_self_check",
            "copilot-acp: read-only self-check verdict (before any prompt)", {"verdict", "refuse"},
            {"tools", "<unobservable>"}, {"session", in.session_id});
    {
      // Stored before the error is returned, so the runner reports this text even if the child's
      // exit or a cancel wins the race. The inner block releases the lock before the coroutine
      // returns.
      std::lock_guard lock(shared->note_mutex);
      shared->failure_note = std::string(kCopilotReadOnlyRefusal);
    }
    co_return std::unexpected(FlowError{std::string(kCopilotReadOnlyRefusal)});
  }

  events::SessionStart start{*session, AgentId::Copilot,
                             acp_session_model(*created, in.model, kCopilotDefaultModel),
                             in.working_folder.string(), std::nullopt};
  // send gives true when the stream is closed. Nobody would read the turn then, so it ends before
  // a prompt is spent on it.
  if (co_await in.sink->send(start))
    co_return std::unexpected(FlowError{"the session's event stream is closed"});
  if (in.ready) std::move(*in.ready).send(true);

  auto answer_op = ask(conn, "session/prompt", prompt_params(*session, in.prompt));
  auto answer = co_await std::move(answer_op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shared->child_started);
  // Usage is read only after the prompt is answered, so that it reflects the updates handled while
  // the prompt ran.
  const events::AgentEvent result =
      acp_result_event(*answer, shared->usage->read(), elapsed, AgentId::Copilot);
  co_await in.sink->send(result);
  co_return FlowResult{};
}

// The same handshake as copilot_flow, without the allow_all option or a read-only refusal, and
// with the `started` mark that the Gemini outcome depends on.
asio::awaitable<FlowResult> gemini_flow(std::shared_ptr<JsonRpcConnection> conn,
                                        std::shared_ptr<TurnShared> shared, FlowInputs in) {
  auto init_op = ask(conn, "initialize", acp_initialize_params());
  auto init = co_await std::move(init_op);
  if (!init) co_return std::unexpected(std::move(init.error()));
  shared->initialized.store(true, std::memory_order_release);

  auto created_op = ask(conn, "session/new", new_session_params(in.working_folder));
  auto created = co_await std::move(created_op);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto session = session_id_of(*created);
  if (!session) co_return std::unexpected(FlowError{"session/new answered without a sessionId"});

  events::SessionStart start{*session, AgentId::Gemini,
                             acp_session_model(*created, in.model, kGeminiDefaultModel),
                             in.working_folder.string(), std::nullopt};
  if (co_await in.sink->send(start))
    co_return std::unexpected(FlowError{"the session's event stream is closed"});
  // Set after the start event is accepted and before the prompt goes out, so a prompt that fails
  // counts as a failure after the start.
  shared->started.store(true, std::memory_order_release);
  if (in.ready) std::move(*in.ready).send(true);

  auto answer_op = ask(conn, "session/prompt", prompt_params(*session, in.prompt));
  auto answer = co_await std::move(answer_op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shared->child_started);
  const events::AgentEvent result =
      acp_result_event(*answer, shared->usage->read(), elapsed, AgentId::Gemini);
  co_await in.sink->send(result);
  co_return FlowResult{};
}

// The child and its connection, ready to race.
struct Started {
  // Kept for the length of the turn: dropping the last copy of its `child` pointer kills the
  // process group.
  AcpChild child;
  std::shared_ptr<JsonRpcConnection> conn;
};

// Moves both pipes out of the child, so they belong to the connection from here on and must not be
// used through the child again. Both optionals must be filled on entry. The handlers are
// registered before race_turn starts serve, so no early message can arrive without them.
Started connect(AcpChild child, const HandlerContext& context, std::string name) {
  auto conn = JsonRpcConnection::make(std::move(*child.stdout_lines), std::move(*child.stdin_pipe),
                                      std::move(name));
  register_handlers(*conn, context);
  return Started{std::move(child), std::move(conn)};
}

// Empty only when the flow itself finished well.
std::string outcome_text(const RaceOutcome& outcome) {
  if (outcome.end == RaceEnd::Cancelled) return std::string(kTurnCancelledText);
  if (outcome.end == RaceEnd::ChildExit) return outcome.exit_text;
  return outcome.flow ? std::string() : outcome.flow.error().text;
}

}  // namespace

// The capabilities match the handlers: session/request_permission is the only request
// register_handlers answers. Turning on a file or terminal capability invites requests that need a
// handler of their own.
bj::value acp_initialize_params() {
  return bj::object{
      {"protocolVersion", 1},
      {"clientCapabilities",
       bj::object{{"fs", bj::object{{"readTextFile", false}, {"writeTextFile", false}}},
                  {"terminal", false}}},
  };
}

// A missing or non-string reason becomes Indeterminate instead of success, so an answer that
// cannot be read does not pass as a finished turn. An unlisted reason, say "paused", is
// Indeterminate too, but keeps its own text in the vendor outcome.
ResultSubtype acp_stop_reason_subtype(const bj::value* stop_reason) {
  using Kind = ResultSubtype::Kind;
  if (stop_reason == nullptr || !stop_reason->is_string())
    return ResultSubtype::with_outcome(
        Kind::Indeterminate,
        VendorOutcome{"stop-reason-unreadable", std::nullopt, VendorDisposition::Unknown});
  const std::string reason(stop_reason->get_string());
  if (reason == "end_turn") return ResultSubtype::success();
  if (reason == "cancelled")
    return ResultSubtype::with_outcome(
        Kind::Interrupted,
        VendorOutcome{reason, std::nullopt, VendorDisposition::PrecededTheFailure});
  if (reason == "refusal")
    return ResultSubtype::with_outcome(
        Kind::NonRetryableFailure,
        VendorOutcome{reason, std::nullopt, VendorDisposition::IsTheFailure});
  if (reason == "max_tokens")
    return ResultSubtype::with_outcome(
        Kind::CapacityFailure,
        VendorOutcome{reason, std::nullopt, VendorDisposition::PrecededTheFailure});
  return ResultSubtype::with_outcome(
      Kind::Indeterminate, VendorOutcome{reason, std::nullopt, VendorDisposition::Unknown});
}

std::string format_acp_error(std::string_view method, const RpcError& error) {
  if (!error.code) return error.message;
  return std::string(method) + " failed: " + render_rpc_error(error);
}

std::string acp_failure_snippet(std::string_view text) {
  // Redacts before cutting. The other way round, a secret split at the limit might no longer match
  // and its first part would show.
  std::string clean = redact::redact_secrets(trimmed(text));
  // Count Unicode scalar values: a UTF-8 lead byte starts each one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if ((static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80) continue;
    // Reached only at the start of character 201, so text of exactly 200 is returned whole and the
    // cut never splits a character. With 201 two-byte letters, i is 400 here: 400 bytes stay and
    // the ellipsis follows.
    if (chars == 200) {
      clean.resize(i);
      clean += "\u2026";
      return clean;
    }
    ++chars;
  }
  return clean;
}

std::string acp_session_model(const bj::value& new_session_answer,
                              const std::optional<std::string>& requested,
                              std::string_view default_model) {
  // Each step checks the type first, so an answer of an unexpected shape falls through to the
  // requested model, as does an empty currentModelId.
  if (const auto* answer = new_session_answer.if_object())
    if (const auto* models = answer->if_contains("models"); models && models->is_object())
      if (const auto* current = models->get_object().if_contains("currentModelId");
          current && current->is_string() && !current->get_string().empty())
        return std::string(current->get_string());
  if (!requested) return std::string(default_model);
  if (requested->empty()) return "unknown";
  return *requested;
}

events::ResultEvent acp_result_event(const bj::value& prompt_answer,
                                     const std::optional<UsageRecord>& usage,
                                     std::chrono::milliseconds duration, AgentId agent) {
  events::ResultEvent result;
  const bj::object* answer = prompt_answer.if_object();
  // An answer that is no object is passed on as a null reason and so becomes Indeterminate.
  result.subtype = acp_stop_reason_subtype(answer ? answer->if_contains("stopReason") : nullptr);
  // The prompt answer counts the tokens; a usage update's `used` measures the
  // context window and is no token count of the turn.
  if (answer != nullptr)
    if (const auto* tokens = answer->if_contains("usage"); tokens && tokens->is_object()) {
      // Both integer kinds are needed: Boost.JSON parses a number that fits as int64, so 1500
      // arrives signed, and uses uint64 only above that range. A missing, negative, fractional or
      // text value counts as 0.
      auto count = [&](std::string_view key) -> std::uint64_t {
        const auto* v = tokens->get_object().if_contains(key);
        if (v == nullptr) return 0;
        if (v->is_uint64()) return v->get_uint64();
        if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
        return 0;
      };
      result.input_tokens = count("inputTokens");
      result.output_tokens = count("outputTokens");
    }
  // Without a reported cost the field keeps its default instead of claiming a cost the agent did
  // not give.
  if (usage && usage->cost_present) result.total_cost_usd = usage->cost_amount;
  result.duration_ms = static_cast<std::uint64_t>(duration.count());
  result.agent_id = agent;
  return result;
}

// Failures from all stages are gathered in `error`, so a refused command, a failed spawn and a
// broken turn share one ending: an error event, the closed sink and a failed Result with the same
// text.
asio::awaitable<Result<void>> run_copilot_acp_turn(CopilotAcpLaunch launch) {
  const auto task_started = std::chrono::steady_clock::now();
  auto sink = launch.sink;
  std::optional<std::string> error;

  // Checked before the spawn, so a refused command line never becomes a process.
  if (auto refusal = refuse_bypass_argv(launch.command.args, true)) {
    error = *refusal;
  } else if (auto child = spawn_acp_child(launch.command, {launch.working_folder, launch.base_env});
             !child) {
    error = child.error().message();
  } else {
    auto shared = std::make_shared<TurnShared>();
    HandlerContext context{AgentId::Copilot,   "copilot-acp", launch.session_id,       sink,
                           launch.agent_state, shared->usage, launch.permission_window};
    Started started = connect(std::move(*child), context, "quillbark");
    FlowInputs inputs{launch.working_folder,
                      launch.model,
                      std::move(launch.prompt),
                      launch.permission_level,
                      launch.read_only,
                      launch.session_id,
                      sink,
                      std::move(launch.ready)};
    auto flow = copilot_flow(started.conn, shared, std::move(inputs));
    auto race = race_turn(launch.cancel, started.conn, std::move(flow), started.child.exit,
                          started.child.stderr_tail);
    auto outcome = co_await std::move(race);
    // Needed after success as well: the child serves one turn, and the end of the prompt does not
    // end the process.
    started.child.child->kill();
    if (outcome.end != RaceEnd::Flow || !outcome.flow) {
      error = outcome_text(outcome);
      // Looks for a policy block only if the agent failed before answering initialize. The phrases
      // may come from an error answer or from the standard error tail in the exit text. A match
      // sends an extra event and leaves `error` as it is.
      if (outcome.end != RaceEnd::Cancelled &&
          !shared->initialized.load(std::memory_order_acquire) &&
          (error->find("not authorized to use this Copilot feature") != std::string::npos ||
           error->find("access denied by Copilot policy") != std::string::npos)) {
        const std::string payload =
            json::to_text(bj::object{{"message", std::string(kCopilotBlockedMessage)}});
        if (auto sent = events::emit("copilot-acp-blocked", payload); !sent)
          QB_WARN(kTarget, "failed to emit copilot-acp-blocked", {"error", sent.error().message()});
      }
      std::lock_guard lock(shared->note_mutex);
      if (shared->failure_note) error = *shared->failure_note;
    }
  }

  if (error) {
    // Must come before close, as the error is the last event the reader gets.
    auto write = write_error_event(sink, *error);
    co_await std::move(write);
  }
  co_await sink->close();
  QB_DEBUG(kTarget, "copilot ACP turn finished on its own task",
           {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - task_started)
                               .count()},
           {"ok", !error});
  if (error) co_return fail(ErrorKind::Internal, *error);
  co_return Result<void>{};
}

// Works like the Copilot runner but builds the command itself and reports in three kinds, so the
// caller can tell a session that never started from one that broke midway.
asio::awaitable<GeminiAcpOutcome> run_gemini_acp_turn(GeminiAcpLaunch launch) {
  auto sink = launch.sink;
  GeminiAcpOutcome outcome;
  const auto search = launch.search.value_or(cli_tools::process_program_search());
  AcpCommand command = acp_command("gemini", {"--acp"}, acp_child_env(launch.session_id), search);

  if (auto refusal = refuse_bypass_argv(command.args, true)) {
    outcome = {GeminiAcpOutcomeKind::FailedBeforeStart, *refusal};
  } else if (auto child = spawn_acp_child(command, {launch.working_folder, launch.base_env});
             !child) {
    outcome = {GeminiAcpOutcomeKind::FailedBeforeStart, child.error().message()};
  } else {
    auto shared = std::make_shared<TurnShared>();
    HandlerContext context{AgentId::Gemini,    "gemini-acp",  launch.session_id,       sink,
                           launch.agent_state, shared->usage, launch.permission_window};
    Started started = connect(std::move(*child), context, "quillbark");
    FlowInputs inputs{
        launch.working_folder, launch.model, std::move(launch.prompt), std::nullopt, false,
        launch.session_id,     sink,         std::move(launch.ready)};
    auto flow = gemini_flow(started.conn, shared, std::move(inputs));
    auto race = race_turn(launch.cancel, started.conn, std::move(flow), started.child.exit,
                          started.child.stderr_tail);
    auto raced = co_await std::move(race);
    started.child.child->kill();
    if (raced.end == RaceEnd::Flow && raced.flow) {
      outcome = {GeminiAcpOutcomeKind::Completed, {}};
    } else if (raced.end == RaceEnd::Cancelled) {
      // A cancel counts as FailedAfterStart whether or not the session had started, which also
      // makes it write the error event below.
      outcome = {GeminiAcpOutcomeKind::FailedAfterStart, std::string(kTurnCancelledText)};
    } else {
      const bool after = shared->started.load(std::memory_order_acquire);
      outcome = {
          after ? GeminiAcpOutcomeKind::FailedAfterStart : GeminiAcpOutcomeKind::FailedBeforeStart,
          outcome_text(raced)};
      if (after) {
        // The shortened text is for the log and the fallback notice only; outcome.error keeps the
        // full text.
        const std::string snippet = acp_failure_snippet(outcome.error);
        QB_WARN(kTarget,
                "ACP mid-session error — surfacing category-5 retry toast (no silent re-spawn)",
                {"category", 5}, {"snippet", snippet});
        emit_gemini_acp_fallback(5, snippet);
      }
    }
  }

  // A failure before the start writes no event and reaches the caller only through the outcome.
  // The sink is closed either way, so its reader still sees the end.
  if (outcome.kind == GeminiAcpOutcomeKind::FailedAfterStart) {
    auto write = write_error_event(sink, outcome.error);
    co_await std::move(write);
  }
  co_await sink->close();
  co_return outcome;
}

}  // namespace qb::agents::acp
