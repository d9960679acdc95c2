/*
 * Starts one agent session: checks the request, gathers what the launch needs, launches the chosen
 * engine and passes the running result on. The entry point fills a StartValues in steps, since
 * later steps read earlier ones, and launch_engine picks a launch path by shell mode and agent id.
 * Each path turns its own program, in-process turn or endpoint stream into the same LaunchOutcome,
 * so the hand-off need not know which engine ran. A start permit is taken before these values are
 * built and moves into the hand-off with them. Failures come back as error results, and a log file
 * this start created is removed if it is still empty when the launch or the hand-off fails.
 */
#include "agents/session_start.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

#include "agents/acp/acp_turn.h"
#include "agents/agent_programs.h"
#include "agents/agent_text.h"
#include "agents/codex_turn_home.h"
#include "agents/endpoint_turn.h"
#include "agents/event_pipe.h"
#include "agents/gemini_launch_mode.h"
#include "agents/gemini_policy.h"
#include "agents/input/typed_send.h"
#include "agents/launch.h"
#include "agents/prompts/role_prompt.h"
#include "agents/provider_profiles.h"
#include "agents/session_handoff.h"
#include "agents/session_launch.h"
#include "agents/session_mcp.h"
#include "agents/session_observer.h"
#include "agents/session_settings.h"
#include "agents/shell_compose.h"
#include "agents/shell_parity.h"
#include "agents/sign_in_probe.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/agent_id.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "core/permission/permission_level.h"
#include "core/project_files/relative_path.h"
#include "core/role_id/seat_fit.h"
#include "core/role_id/seat_key.h"
#include "db/night_mode.h"
#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/http/environment_proxy.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillbark::agents::session";

// The refusal of an engine no session can start.
Error not_wired(std::string_view agent) {
  // The shared refusal text is used when there is one for this agent; the built sentence covers
  // ids that have none.
  return Error(ErrorKind::InvalidInput, unwired_agent_refusal(agent).value_or(
                                            "agent '" + std::string(agent) + "' is not wired"));
}

using Started = Result<SessionHandlePayload>;

// Most refusals here are the caller's input, hence the default kind; the closed semaphore passes
// Unavailable instead.
Error refusal(std::string text, ErrorKind kind = ErrorKind::InvalidInput) {
  return Error(kind, std::move(text));
}

// Takes pointers so that the candidates are not copied just to be looked at; the chosen one is
// returned as a copy. Set but empty counts as present: with {none, "", "p1"} the answer is "", not
// "p1".
std::optional<std::string> first_present(
    std::initializer_list<const std::optional<std::string>*> list) {
  for (const auto* item : list)
    if (*item) return **item;
  return std::nullopt;
}

// The programs whose first message a typed stage command may open with; a
// Claude chat registers its typed commands when they are sent.
bool typed_stage_engine(std::string_view agent) {
  // Not the same set as shell_engine: "muse" is here and not there, "claude" is there and not
  // here. A new engine has to be considered for each list separately.
  return agent == "codex" || agent == "gemini" || agent == "muse" || agent == "cursor" ||
         agent == "copilot";
}

// The agents that launch_engine sends to launch_shell in shell mode. An agent missing here, such
// as "droid", still starts when shell mode is on, but through its ordinary launch path.
bool shell_engine(std::string_view agent) {
  return agent == "claude" || agent == "codex" || agent == "gemini" || agent == "cursor" ||
         agent == "copilot";
}

// What the start has made by the time it launches: the values every launch
// path and the hand-off read.
struct StartValues {
  // The launch coroutines take this struct by value, so each frame owns its copy and references
  // such as `args = v.args` stay valid across a co_await. Changing a copy in one path does not
  // reach the caller.
  SessionStartEnv env;
  std::string agent_id;
  // A copy of the caller's options, taken early. A later change to the caller's args has to be
  // repeated here, as is done for the stage prompt.
  SessionOptsPayload args;
  std::string session_id;
  // Shell mode as chosen for the session. It does not by itself mean launch_shell runs: the agent
  // must also be a shell engine, and a Gemini chat set to ACP is kept out.
  bool shell = false;
  bool fresh_start = false;
  // Set in shell mode only, where a stage's project comes before the ones in the options.
  std::optional<std::string> shell_project_id;
  // The project whose settings decide the permission level. It can differ from shell_project_id,
  // because the two are chosen in a different order.
  std::optional<std::string> effective_project_id;
  // The requested model if it fits the agent, else empty; args.model keeps the request as it came.
  std::optional<std::string> model;
  // The caller's explicit flag, false when absent. Copilot's path works out its own stricter
  // answer from the role or the crew and does not write it back here.
  bool read_only = false;
  std::optional<std::string> prompt;
  std::vector<std::pair<std::string, std::string>> prompt_images;
  // What wire_tool_server settled on. It must be filled before the charter is prepared, because
  // the charter is told whether a tool server is attached.
  McpDelivery delivery = NoMcp{};
  Charter charter{};
};

// The common ground of the engine launches that take a LaunchRequest. Each path then adds what is
// its own: a policy file for Gemini, a home for Codex, a key for Cursor, permission brokering for
// Claude.
LaunchRequest launch_request(const StartValues& v) {
  LaunchRequest request;
  request.working_folder = v.args.project_path;
  request.session_id = v.session_id;
  // An absent prompt and an empty one look the same from here on. Paths that need the difference
  // read v.prompt itself.
  request.prompt = v.prompt.value_or("");
  request.model = v.model;
  request.resume_id = v.args.resume_from_cli_session_id;
  request.read_only = v.read_only;
  request.permission_level = v.args.permission_level;
  // Just one kind of delivery carries a config file path. With another kind the path stays unset;
  // Codex, for one, gets its servers through the overlay in its turn home.
  if (const auto* claude = std::get_if<ClaudeConfig>(&v.delivery))
    request.mcp_config_path = claude->path;
  request.charter = v.charter;
  return request;
}

// Returns a reference into the shared session hooks, not a copy. A path that wants to change an
// option for one launch has to copy first, as launch_cursor does.
const LaunchOptions& launch_options(const StartValues& v) {
  return v.env.agent_state->sessions->hooks.launch;
}

// The shell path of the five engines that have one.
rt::Task<Result<LaunchOutcome>> launch_shell(StartValues v, AgentId engine) {
  const auto& args = v.args;
  // Comes before the level lookup and the spawn, so a refused Codex chat costs no query and leaves
  // no child to reap.
  if (engine == AgentId::Codex) {
    QB_WARN(kTarget, "solo beta build: this agent makes images only; no chat process started",
            {"agent", v.agent_id});
    co_return fail(ErrorKind::InvalidInput, std::string(kImageOnlyRefusal));
  }
  // The folder goes along because a project's level applies only to a session in that project's
  // own folder; otherwise the answer is "careful".
  std::string level = co_await resolve_session_permission_level(v.env.app, v.effective_project_id,
                                                                args.project_path);
  // Night mode is queried only when there is a project and the level's own posture comes out as 2.
  // In the other cases it stays false without touching the database.
  bool night_mode = false;
  if (v.effective_project_id && shell_posture(level, {}).level == 2)
    night_mode = co_await db::read_night_mode(v.env.app, *v.effective_project_id);
  ShellSessionArgs shell_args{.initial_prompt = args.initial_prompt,
                              .model = args.model,
                              .effort = args.effort,
                              .resume_id = args.resume_from_cli_session_id,
                              .plan_only = args.plan_only.value_or(false)};
  // A search set in the launch options replaces the process-wide one; its result also decides the
  // PATH the composed turn is given.
  const auto& search =
      launch_options(v).search ? *launch_options(v).search : cli_tools::process_program_search();
  CO_ASSIGN_OR_RETURN(ComposedShellTurn turn,
                      compose_shell_turn(engine, level, night_mode, shell_args, v.session_id,
                                         refreshed_path_env(search)));
  const ShellLaunch& launch = turn.launch;
  CO_ASSIGN_OR_RETURN(Launched launched,
                      spawn_shell_parity(launch, args.project_path, launch_options(v)));
  // The child already runs at this point, so a failure cannot simply return. The child moves into
  // shared ownership, is reaped, and only then is the error reported.
  auto job = assign_child_to_job(launched.child);
  if (!job) {
    auto child = std::make_shared<process::Child>(std::move(launched.child));
    ReapHold hold{child, std::nullopt};
    co_await reap_failed_launch(v.session_id, std::move(hold));
    co_return fail(ErrorKind::Internal,
                   "assign the shell child to its Job: " + std::string(job.error().message()));
  }
  LaunchOutcome outcome;
  // Tells the hand-off that the Job assignment is already done; the other paths in this file leave
  // the flag at its default.
  outcome.in_job = true;
  outcome.trace_argv = shell_argv_for_log(launched.args, launch.program);
  outcome.translate = line_translator(engine);
  // Nothing is written to these two programs after launch. Closing their input gives them end of
  // file, where an open pipe could leave them waiting for more; an error from the close changes
  // nothing and is dropped.
  if (engine == AgentId::Cursor || engine == AgentId::Copilot) {
    auto input = launched.child.take_stdin();
    boost::system::error_code ignored;
    input.close(ignored);
  }
  // Shell-mode Claude is initialized here, before the outcome is returned, so needs_initialize
  // stays unset. launch_claude does the reverse: it sets the flag and leaves the step to the
  // receiver of the outcome.
  if (engine == AgentId::Claude) {
    CO_ASSIGN_OR_RETURN(launched,
                        co_await send_claude_initialize(std::move(launched), v.session_id,
                                                        std::string(kShellClaudeNoStdin)));
    // A blank message such as "  " becomes no prompt at all, while any other text is passed on
    // untrimmed.
    outcome.stdin_prompt = non_blank_text(args.initial_prompt) ? args.initial_prompt : std::nullopt;
  }
  outcome.launched.emplace(std::move(launched));
  co_return outcome;
}

// The stream form of Claude: the prompt and its images travel in the outcome, to be sent on
// standard input once the session has been initialized.
rt::Task<Result<LaunchOutcome>> launch_claude(StartValues v) {
  LaunchRequest request = launch_request(v);
  request.broker_permissions = true;
  CO_ASSIGN_OR_RETURN(Launched launched, launch_claude_stream(request, launch_options(v)));
  LaunchOutcome outcome;
  // The logged arguments are taken from `launched` before it is moved into the outcome below; the
  // other launch paths depend on the same order.
  outcome.trace_argv = claude_argv_for_log(launched.args);
  outcome.translate = line_translator(AgentId::Claude);
  outcome.needs_initialize = true;
  outcome.stdin_prompt = v.prompt;
  for (const auto& [media_type, data] : v.prompt_images)
    outcome.stdin_images.push_back(ClaudeImageBlock{media_type, data});
  outcome.launched.emplace(std::move(launched));
  co_return outcome;
}

// The settings store's "agentAuth.transport" entry; none when it cannot be read.
std::optional<boost::json::value> transport_setting(const StartValues& v) {
  // Opening the store and reading the entry both end in "none" on failure, so an unreadable store
  // looks like a setting that was not made. A store set in the hooks replaces the default one.
  const auto& hooks = v.env.agent_state->sessions->hooks;
  auto store = hooks.app_store ? open_app_store(*hooks.app_store) : open_app_store();
  if (!store) return std::nullopt;
  return app_store_get(**store, "agentAuth.transport");
}

// Gemini: over ACP when the settings ask for it and the program is new
// enough, else (and after a failed handshake) as a stream-json child.
rt::Task<Result<LaunchOutcome>> launch_gemini(StartValues v) {
  LaunchRequest request = launch_request(v);
  // A level named in the options wins, then the project's stored level, then the empty string.
  // With no level given and project "p1", the level is fetched for "p1"; with neither,
  // write_gemini_policy gets "".
  std::string level = v.args.permission_level.value_or("");
  if (!v.args.permission_level && v.args.project_id)
    level = co_await fetch_permission_level(v.env.app, *v.args.project_id);
  // The policy file must exist and its path be in the request before the arguments are built, and
  // the arguments must be built before the request is moved into the launch inputs.
  request.policy_path = write_gemini_policy(v.session_id, v.read_only, level);
  LaunchOutcome outcome;
  // Recorded as the stream-json line for either transport.
  outcome.trace_argv = build_gemini_argv(request);
  // One event shared by the launch and the outcome, so that a cancel raised by the holder of the
  // outcome reaches the launched session.
  outcome.cancel = std::make_shared<rt::AsyncEvent>();
  GeminiLaunchInputs inputs{.request = std::move(request),
                            .options = launch_options(v),
                            .transport_setting = transport_setting(v),
                            .cancel = outcome.cancel,
                            .agent_state = v.env.agent_state};
  CO_ASSIGN_OR_RETURN(GeminiLaunch launched, co_await launch_gemini_session(std::move(inputs)));
  // Two shapes come back. A stream-json child needs a translator for its lines; an ACP session
  // already delivers events, so it fills event_stream and leaves `launched` empty.
  if (auto* stream = std::get_if<Launched>(&launched)) {
    outcome.translate = line_translator(AgentId::Gemini);
    outcome.launched.emplace(std::move(*stream));
  } else {
    outcome.event_stream.emplace(std::move(std::get<GeminiAcpRunning>(launched).events));
  }
  co_return outcome;
}

// A child read line by line by its program's translator.
LaunchOutcome child_outcome(Launched launched, AgentId agent) {
  LaunchOutcome outcome;
  outcome.trace_argv = launched.args;
  outcome.translate = line_translator(agent);
  outcome.launched.emplace(std::move(launched));
  return outcome;
}

rt::Task<Result<LaunchOutcome>> launch_cursor(StartValues v) {
  LaunchRequest request = launch_request(v);
  // Without a fitting model the request names none and the choice is left to the program; the
  // start is not refused.
  if (request.model && !model_fits_agent("cursor", *request.model)) request.model.reset();
  LaunchOptions options = launch_options(v);
  // launch_request sets no key, so the stored one is looked up here, through the hook if there is
  // one. Finding none is not an error yet: a sign-in can still admit the session.
  if (!request.engine_key) {
    auto stored = options.read_key ? options.read_key("cursor") : read_provider_byo_key("cursor");
    if (stored) request.engine_key = std::move(*stored);
  }
  // Asked only without a stored key: a session admitted by its sign-in gets no key variable.
  if (!request.engine_key && !options.cursor_signed_in) {
    // Any verdict other than SignedIn, an undecided one included, counts as not signed in.
    bool signed_in = false;
    if (v.env.agent_state->sessions->hooks.cursor_signed_in) {
      signed_in = v.env.agent_state->sessions->hooks.cursor_signed_in();
    } else {
      auto probed = co_await probe_agent_sign_in("cursor");
      signed_in = probed.verdict == AuthVerdict::SignedIn;
    }
    // The answer is captured by value and fixed for this launch: the launcher calls an ordinary
    // function and gets the result already awaited here, instead of having to probe again.
    options.cursor_signed_in = [signed_in] { return signed_in; };
  }
  CO_ASSIGN_OR_RETURN(Launched launched, launch_cursor_stream(request, options));
  co_return child_outcome(std::move(launched), AgentId::Cursor);
}

// Runs a Copilot turn to its end and hands its result on.
rt::Task<void> run_copilot_turn(acp::CopilotAcpLaunch launch,
                                rt::OneShot<Result<void>>::Sender result) {
  // The launch lives in this coroutine's frame for the whole turn, so the turn does not depend on
  // the start that spawned it, which returns much earlier.
  auto ended = co_await acp::run_copilot_acp_turn(std::move(launch));
  std::move(result).send(std::move(ended));
}

// Copilot over ACP: the turn runs in process and writes its events into the
// session's event pipe; the start waits only until it has started.
rt::Task<Result<LaunchOutcome>> launch_copilot_acp(StartValues v) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& args = v.args;
  const auto& options = launch_options(v);
  std::optional<std::string> model;
  // Starts from the requested model rather than v.model and applies the same fit check; a model of
  // another agent is dropped and the turn runs without one.
  if (args.model && model_fits_agent("copilot", *args.model)) model = args.model;
  std::optional<std::string> level;
  if (args.project_id) level = co_await fetch_permission_level(v.env.app, *args.project_id);
  CO_ASSIGN_OR_RETURN(AgentEventPipe pipe, agent_event_pipe());
  LaunchOutcome outcome;
  outcome.cancel = std::make_shared<rt::AsyncEvent>();
  AcpCommand command = options.search
                           ? copilot_acp_launch(v.session_id, std::nullopt, *options.search)
                           : copilot_acp_launch(v.session_id, std::nullopt);
  outcome.trace_argv = command.args;
  // Two one-shot channels, because the turn reports twice: once when it has started and once when
  // it is over. The first lets the start return, the second explains a turn that ended before
  // that.
  auto [ready_tx, ready_rx] = rt::OneShot<bool>::make();
  auto [result_tx, result_rx] = rt::OneShot<Result<void>>::make();
  acp::CopilotAcpLaunch launch{.command = std::move(command),
                               .working_folder = args.project_path,
                               .model = model,
                               .prompt = v.prompt.value_or(""),
                               .permission_level = level,
                               .read_only = false,
                               .session_id = v.session_id,
                               .sink = pipe.sink,
                               .cancel = outcome.cancel,
                               .ready = std::move(ready_tx),
                               .agent_state = v.env.agent_state,
                               .base_env = options.base_env};
  // Detached, since the turn outlives this function. From here on it is reached through the shared
  // cancel event, the pipe and the two channels.
  rt::spawn_detached("copilot acp turn", run_copilot_turn(std::move(launch), std::move(result_tx)));
  auto ready = ready_rx.wait();
  auto ended = result_rx.wait();
  // Whichever happens first ends the wait. Index 0 with a value means the turn has started, and
  // index 1 means its result came first. Index 0 without a value means the ready sender went away
  // unsent, so the result is still to be waited for.
  auto first = co_await (std::move(ready) || std::move(ended));
  if (first.index() == 0 && std::get<0>(first).has_value()) {
    outcome.event_stream.emplace(std::move(pipe.reader));
    co_return outcome;
  }
  std::optional<Result<void>> result;
  if (first.index() == 1)
    result = std::move(std::get<1>(first));
  else
    result = co_await result_rx.wait();
  // An empty optional means that the result sender was dropped without sending, which is different
  // from a turn that sent an error; that error is returned as it is.
  if (!result)
    co_return fail(ErrorKind::Internal,
                   "the Copilot ACP turn task ended abnormally: it ended without a result");
  if (!*result) co_return std::unexpected(std::move(*result).error());
  // It finished before it reported its start: its events are in the pipe.
  outcome.event_stream.emplace(std::move(pipe.reader));
  co_return outcome;
}

// Copilot cannot be kept from editing files: a read-only session is refused.
rt::Task<Result<LaunchOutcome>> launch_copilot(StartValues v) {
  const auto& args = v.args;
  std::optional<RoleId> role;
  if (args.role_id) role = role_id_from_seat_key(*args.role_id);
  // A role id that is given but blank cannot be matched to a role, so it counts as read-only
  // rather than as no role.
  const bool blank_role = args.role_id && !non_blank_text(args.role_id);
  bool read_only =
      args.readonly.value_or(false) || blank_role || (role && is_read_only_role(*role));
  // With neither a flag nor a role, the project's crew decides. Example: project_id finds no row
  // and roster_project_id finds a single seat; the first candidate is passed over and that seat's
  // role settles whether the session is read-only.
  if (!args.readonly.value_or(false) && !args.role_id) {
    std::vector<SoloSeatCandidate> answers;
    for (const auto* id : {&args.project_id, &args.roster_project_id}) {
      if (!non_blank_text(*id)) continue;
      // The pointers are compared, not the texts, so the tag stays right even when both ids hold
      // the same value.
      answers.push_back({id == &args.project_id ? "project_id" : "roster_project_id",
                         co_await fetch_solo_seat(v.env.app, **id)});
    }
    auto decisive = first_decisive_solo_seat(std::move(answers));
    if (decisive) {
      if (const auto* seat = std::get_if<SingleSeat>(&decisive->answer)) {
        role = role_id_from_seat_key(seat->role_id);
        read_only = is_read_only_role(*role);
      } else if (const auto* failed = std::get_if<SoloSeatError>(&decisive->answer)) {
        QB_WARN(kTarget,
                "start_agent_session: copilot roster unreadable, the session is treated as "
                "read-only (T-251.1-57)",
                {"tier", decisive->kind}, {"reason", failed->text});
        read_only = true;
      }
    }
  }
  // Checked before the turn is launched, so a refused session has no Copilot process. The turn is
  // then started with read_only false, which holds because the true case has returned.
  if (read_only) {
    // A role that is not read-only by itself (a Coder asked to stay read-only)
    // gets the same sentence, naming the seat as "this role".
    auto refused = role ? read_only_seat_refusal("copilot", *role) : std::nullopt;
    std::string text = refused ? refused->message
                               : fmt::format(
                                     "A read-only role cannot run on GitHub Copilot yet, because "
                                     "Copilot does not let Quillbark stop it from editing your "
                                     "files. Seat {} on {} or keep Copilot for the Coder.",
                                     role_phrase(RoleId::custom("")), recommended_agent_list());
    QB_WARN(kTarget,
            "start_agent_session: REFUSED - a read-only session cannot launch on Copilot (Phase "
            "251.1 plan 01, D-03)",
            {"reason", text}, {"floor", "copilot-read-only"});
    co_return fail(ErrorKind::InvalidInput, std::move(text));
  }
  co_return co_await launch_copilot_acp(v);
}

// Takes the pipe and the text by value: the write suspends, and the buffer refers to `prompt`, so
// both must live in this frame until it is done. Closing the pipe afterwards marks the end of the
// prompt; a program that has gone away makes the write fail, and that is ignored.
rt::Task<void> write_prompt_and_close(boost::asio::writable_pipe input, std::string prompt) {
  boost::system::error_code ignored;
  co_await boost::asio::async_write(
      input, boost::asio::buffer(prompt),
      boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  input.close(ignored);
}

// Codex: its per-turn home holds the charter and the MCP servers; the prompt
// goes to its standard input, written by a task nobody waits for.
rt::Task<Result<LaunchOutcome>> launch_codex(StartValues v) {
  LaunchRequest request = launch_request(v);
  // Stays empty unless the charter is plain text; the overlay is then composed without one.
  std::optional<std::string_view> charter;
  if (const auto* text = std::get_if<CharterText>(&v.charter)) charter = text->text;
  auto home = compose_codex_turn_home(v.session_id, codex_overlay_toml(charter, v.delivery),
                                      v.read_only, v.env.agent_state->sessions->hooks.codex_home);
  if (!home) {
    const std::string& why = home.error().message();
    // The prefix is added only when the message lacks it, so it does not appear twice. The
    // original error kind is kept.
    co_return fail(home.error().kind(), why.starts_with(kCodexTurnHomeFailedPrefix)
                                            ? why
                                            : std::string(kCodexTurnHomeFailedPrefix) + why);
  }
  // The request gets just the paths. `home` itself stays here until the launch is settled, so that
  // its overlay can still be removed on failure.
  request.codex_home = home->paths();
  auto started = launch_codex_stream(request, launch_options(v));
  if (!started) {
    // Nothing will run in it: the overlay, which names the credential, goes now.
    if (auto removed =
            remove_turn_home_overlay(home->overlay, v.env.agent_state->sessions->hooks.codex_home);
        !removed)
      QB_WARN(kTarget, "codex turn home of a failed launch not removed",
              {"session_id", v.session_id}, {"error", removed.error().message()});
    co_return std::unexpected(std::move(started).error());
  }
  Launched launched = std::move(*started);
  // Handed to a separate task because a long prompt can fill the pipe before the program reads it,
  // and the start would then hang. A missing prompt is sent as empty text, so the input is still
  // closed.
  if (auto input = launched.child.take_stdin(); input.is_open())
    rt::spawn_detached("codex prompt writer",
                       write_prompt_and_close(std::move(input), v.prompt.value_or("")));
  LaunchOutcome outcome = child_outcome(std::move(launched), AgentId::Codex);
  // The outcome takes over the turn home of a started program, so its later cleanup belongs to the
  // receiver of the outcome.
  outcome.codex_home = std::move(*home);
  co_return outcome;
}

rt::Task<Result<LaunchOutcome>> launch_droid(StartValues v) {
  LaunchRequest request = launch_request(v);
  CO_ASSIGN_OR_RETURN(Launched launched, launch_droid_stream(request, launch_options(v)));
  co_return child_outcome(std::move(launched), AgentId::Droid);
}

rt::Task<Result<LaunchOutcome>> launch_muse(StartValues v) {
  LaunchRequest request = launch_request(v);
  CO_ASSIGN_OR_RETURN(Launched launched, launch_muse_stream(request, launch_options(v)));
  co_return child_outcome(std::move(launched), AgentId::Muse);
}

// Claude Code against an Anthropic-compatible provider: its model, base URL
// and key come from the provider's checks.
rt::Task<Result<LaunchOutcome>> launch_anthropic_compat(StartValues v) {
  const auto& args = v.args;
  // Looking the custom host up blocks.
  auto resolve = [provider = args.provider_id, model = args.model, custom = args.custom_base_url,
                  confirmed = args.custom_base_url_confirmed.value_or(false),
                  read_key = launch_options(v).read_key,
                  resolve_host = launch_options(v).resolve_host] {
    return resolve_anthropic_endpoint(provider, model, custom, confirmed, read_key, resolve_host);
  };
  Result<AnthropicEndpoint> endpoint = co_await rt::run_blocking(std::move(resolve));
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  LaunchRequest request = launch_request(v);
  request.broker_permissions = true;
  // Claude Code would look the custom host up again itself: it reaches the
  // host through a tunnel to the addresses judged just now instead. A proxy
  // of the user's own looks names up on its side, so a host it serves is
  // left to it.
  std::shared_ptr<net::PinnedTunnel> tunnel;
  // Two conditions must hold: the checks produced addresses to pin, and no proxy of the
  // environment serves that host. If either fails, https_proxy is left as launch_request made it.
  // This must come before the endpoint is moved into the request, since it reads its pins and base
  // URL.
  if (!endpoint->pins.empty() &&
      !http::environment_proxy(endpoint->base_url).applies_to(endpoint->pins.front().host)) {
    auto opened = net::PinnedTunnel::open(endpoint->pins.front());
    if (!opened) co_return std::unexpected(std::move(opened).error());
    tunnel = std::move(*opened);
    request.https_proxy = tunnel->proxy_url();
  }
  apply_anthropic_endpoint(request, std::move(*endpoint));
  CO_ASSIGN_OR_RETURN(Launched launched, launch_claude_stream(request, launch_options(v)));
  // The tunnel is kept with the launched child, as the child reaches its provider through it. Held
  // only by this frame, it would be gone when the function returns.
  launched.tunnel = std::move(tunnel);
  LaunchOutcome outcome;
  outcome.trace_argv = claude_argv_for_log(launched.args);
  outcome.translate = line_translator(AgentId::AnthropicCompat);
  outcome.needs_initialize = true;
  outcome.stdin_prompt = v.prompt;
  outcome.launched.emplace(std::move(launched));
  co_return outcome;
}

// An OpenAI-compatible endpoint: no agent program, the studio streams the
// answer itself; a sentinel child stands in for the program.
rt::Task<Result<LaunchOutcome>> launch_openai_compat(StartValues v) {
  const auto& args = v.args;
  EndpointSeatRequest seat_request{
      .provider_id = args.provider_id,
      .model = args.model,
      .custom_base_url = args.custom_base_url,
      .custom_base_url_confirmed = args.custom_base_url_confirmed.value_or(false),
      .resolve_host = launch_options(v).resolve_host};
  // The request is copied into the lambda for the blocking call, because resolving the seat can
  // look up a host.
  auto resolve = [seat_request] { return resolve_openai_compat_seat(seat_request); };
  Result<EndpointSeat> seat = co_await rt::run_blocking(std::move(resolve));
  if (!seat) co_return std::unexpected(std::move(seat).error());
  EndpointTurnInputs inputs = endpoint_turn_inputs(std::move(*seat), v.prompt.value_or(""));
  CO_ASSIGN_OR_RETURN(EndpointLaunch launch, co_await start_endpoint_turn(std::move(inputs)));
  LaunchOutcome outcome;
  outcome.trace_argv = launch.trace_argv;
  outcome.sentinel_child = true;
  outcome.cancel = launch.turn_cancel;
  outcome.endpoint_stream = std::move(launch.event_stream);
  outcome.launched.emplace(Launched{std::move(launch.sentinel_child), launch.trace_argv});
  co_return outcome;
}

rt::Task<Result<LaunchOutcome>> launch_engine(StartValues v) {
  const auto agent = agent_id_from_wire(v.agent_id);
  // A Gemini chat the user set to ACP runs over ACP in shell mode too, so that
  // its edits and commands are asked for through the permission cards.
  const bool gemini_acp =
      agent == AgentId::Gemini && v.shell && gemini_transport_wants_acp(transport_setting(v));
  // An unknown id falls through to the refusal below, in shell mode too.
  if (v.shell && agent && shell_engine(v.agent_id) && !gemini_acp)
    co_return co_await launch_shell(v, *agent);
  if (!agent) co_return std::unexpected(not_wired(v.agent_id));
  switch (*agent) {
    case AgentId::Claude:
      co_return co_await launch_claude(v);
    case AgentId::Gemini:
      co_return co_await launch_gemini(v);
    case AgentId::Cursor:
      co_return co_await launch_cursor(v);
    case AgentId::Copilot:
      co_return co_await launch_copilot(v);
    case AgentId::Codex:
      co_return co_await launch_codex(v);
    case AgentId::Droid:
      co_return co_await launch_droid(v);
    case AgentId::Muse:
      co_return co_await launch_muse(v);
    case AgentId::AnthropicCompat:
      co_return co_await launch_anthropic_compat(v);
    case AgentId::OpenaiCompat:
      co_return co_await launch_openai_compat(v);
    // Ids that are known on the wire but have no launch path end here with the same refusal as
    // unknown ones.
    default:
      co_return std::unexpected(not_wired(v.agent_id));
  }
}

// The session's MCP servers; a failure only costs the session its tools.
rt::Task<McpDelivery> wire_tool_server(StartValues v) {
  // Without a role the session gets no servers, whatever plugin ids the options name.
  if (!v.args.role_id) {
    QB_WARN(kTarget,
            "start_agent_session_inner: single-agent session without a role — the studio tool "
            "server and custom MCP servers are not applied",
            {"session_id", v.session_id}, {"agent_id", v.agent_id});
    co_return NoMcp{};
  }
  // Only a missing registry ends the attempt here. Any other gap in the database goes on to the
  // plugin preparation, whose own failure is handled below.
  if (auto app_db = db::app_pool(v.env.app); !app_db && app_db.error() == db::AppPoolGap::NoState) {
    QB_WARN(kTarget,
            "start_agent_session_inner: database registry unavailable — per-role plugin "
            "activation skipped and the quillbark.record_decision reference layer withheld for "
            "this launch",
            {"agent_id", v.agent_id}, {"reference_layer_withheld", true});
    co_return NoMcp{};
  }
  McpSpawnRequest request{.agent_id = v.agent_id,
                          .session_id = v.session_id,
                          .project_id = v.args.project_id,
                          .role_plugin_ids = v.args.role_plugin_ids};
  McpSpawnEnv mcp_env{.app = v.env.app};
  auto prepared = co_await prepare_plugins_for_spawn(std::move(mcp_env), std::move(request));
  if (prepared) co_return std::move(*prepared);
  QB_WARN(kTarget,
          "start_agent_session_inner: per-role plugin activation failed — spawning without "
          "plugins (additive, non-fatal); the quillbark.record_decision reference layer will be "
          "withheld for this spawn",
          {"agent_id", v.agent_id}, {"error", prepared.error().message()},
          {"reference_layer_withheld", true});
  co_return NoMcp{};
}

// The session log "<data>/logs/sessions/<id>.log", and whether this start
// made it (a restart under the same id appends to the log it had).
struct OpenedLog {
  std::shared_ptr<decision_trace::SessionLog> log;
  fs::path path;
  // Guards drop_unused_log: a log that existed before this start is left alone, even when it is
  // empty.
  bool made = false;
};

// Creates the folder when needed; one that already exists is no error. The id goes straight into
// the file name, which relies on the caller having refused ids with separators.
Result<OpenedLog> open_session_log(std::string_view session_id) {
  ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
  const fs::path folder = data / "logs" / "sessions";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::Io, "create session log dir: " + ec.message());
  const fs::path path = folder / (std::string(session_id) + ".log");
  // Must be asked before the log is opened, because opening creates the file and the answer would
  // then be yes every time.
  const bool existed = fs::exists(path, ec);
  auto log = decision_trace::SessionLog::open(path);
  if (!log)
    return fail(ErrorKind::Io,
                "create session log " + path.string() + ": " + std::string(log.error().message()));
  return OpenedLog{std::move(*log), path, !existed};
}

// A start refused before its program ran leaves no log of its own: the
// log this start made is still empty then.
void drop_unused_log(OpenedLog opened) {
  if (!opened.made) return;
  // Lets go of this reference to the log before its size is read. A failed size query gives the
  // largest value, not 0, so the file is kept and the warning below reports the error.
  opened.log.reset();
  std::error_code ec;
  if (fs::file_size(opened.path, ec) == 0 && !ec) fs::remove(opened.path, ec);
  if (ec)
    QB_WARN(kTarget, "could not remove the empty log of a refused session start",
            {"path", opened.path.string()}, {"error", ec.message()});
}

}  // namespace

rt::Task<Started> start_agent_session_inner(SessionStartEnv env, std::string agent_id,
                                            SessionOpts opts, bool fresh_start,
                                            std::optional<bool> shell_choice,
                                            std::optional<cmd::Channel> on_event) {
  // A reference into opts, so the stage prompt stored later changes opts as well, but not the copy
  // in v.args.
  SessionOptsPayload& args = opts.args;
  auto gate = env.app ? env.app->get<EngineGate>() : nullptr;
  // Read once, so the role check and the choice of shell mode below agree even if the engine is
  // switched meanwhile. Without a gate the engine counts as on.
  const bool engine_on = !gate || gate->engine_enabled.load(std::memory_order_acquire);
  if (args.role_id && !engine_on)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, ErrorCode::EngineOff, std::string(kEngineOffRoleRefusal)));
  // A restart reuses an id that a message named; it names the session's log
  // file and folders, so it must be one plain name.
  if (const auto& id = opts.session_id;
      id && (id->empty() || *id == "." || *id == ".." ||
             id->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos))
    co_return std::unexpected(
        refusal(fmt::format("session id {:?} cannot name a session folder", *id)));

  // The folder reaches the program's working folder, its checkpoint and its
  // settings: one holding a NUL would be cut short to another folder there.
  if (auto whole = project_files::outside_path(args.project_path); !whole)
    co_return std::unexpected(refusal(std::move(whole).error()));

  // Waits for a free start slot. The permit stays in this frame through the launch and is then
  // moved into the hand-off, so a slow start keeps its slot; the pacing below is also done while
  // holding it.
  auto permit = co_await env.agent_state->sessions->start_permits.acquire();
  if (!permit)
    co_return std::unexpected(refusal("semaphore: semaphore closed", ErrorKind::Unavailable));
  co_await pace_session_start(env.agent_state->sessions);

  StartValues v;
  v.env = env;
  v.agent_id = agent_id;
  v.args = args;
  v.session_id = opts.session_id.value_or(new_uuid_v4());
  v.fresh_start = fresh_start;
  // An explicit choice wins. Without one, shell mode is used just when there is no role and the
  // engine is off; a role with the engine off was refused above.
  v.shell = shell_choice.value_or(!args.role_id && !engine_on);
  if (v.shell)
    v.shell_project_id = opts.gsd_stage
                             ? std::optional(opts.gsd_stage->project_id)
                             : first_present({&args.project_id, &args.roster_project_id});

  // Comes before the charter, whose request reads from v.delivery whether tools are attached. A
  // failure gives NoMcp and the start goes on.
  v.delivery = co_await wire_tool_server(v);
  if (args.role_id) {
    prompts::CharterRequest charter_request{.agent_id = agent_id,
                                            .role_id_text = args.role_id,
                                            .project_id = args.project_id,
                                            .tool_server_attached = mcp_attached(v.delivery),
                                            .session_id = v.session_id};
    auto injection = co_await prompts::prepare_role_charter(env.app, std::move(charter_request));
    v.charter = prompts::launch_charter(injection);
  }

  v.read_only = args.readonly.value_or(false);
  if (args.model && model_fits_agent(agent_id, *args.model)) v.model = args.model;
  // Example in shell mode: a stage for "s" with project_id "p" gives shell_project_id "s" but
  // effective_project_id "p". With only roster_project_id "r" and no stage, both are "r".
  v.effective_project_id =
      first_present({&args.project_id, &v.shell_project_id, &args.roster_project_id});
  v.prompt = args.initial_prompt;
  v.prompt_images = opts.first_prompt_images;

  // An observer may take the opening message as its own (a typed stage
  // command); dropped before the session runs, what it took is taken back.
  DeliveryHolds opening;
  // Limited to a fresh shell chat with an opening message. A start that already carries a stage is
  // left out, since its command is known and need not be recognized from the text.
  if (fresh_start && v.shell && !opts.gsd_stage && args.initial_prompt &&
      typed_stage_engine(agent_id)) {
    if (auto observers = observers_of(env.app)) {
      OutgoingText text{.text = *args.initial_prompt,
                        .project_path = args.project_path,
                        .session_id = v.session_id,
                        .agent_id = agent_id,
                        .project_id = v.shell_project_id};
      auto admitted = co_await observers->before_delivery(env.app, std::move(text));
      if (!admitted) co_return std::unexpected(refusal(std::move(admitted).error()));
      opening = std::move(*admitted);
    }
  }

  // Two layers: the result tells whether the stage was acceptable, the optional inside whether
  // there is a prompt to put in place. The observer above has seen the text from before this
  // change.
  auto stage_prompt = stage_start_prompt(args.initial_prompt, opts.gsd_stage);
  if (!stage_prompt) co_return std::unexpected(refusal(std::move(stage_prompt).error()));
  if (*stage_prompt) {
    // Every launch path, the shell ones included, reads the prompt from here.
    args.initial_prompt = **stage_prompt;
    v.args.initial_prompt = args.initial_prompt;
    v.prompt = args.initial_prompt;
  }

  // Codex is exempt from the checkpoint whether or not it has a role.
  const bool images_only = agent_id == "codex";
  // A checkpoint needs something to run, a prompt or a stage. Claude without a role is passed
  // over, while Claude with a role and, say, Gemini without one are covered. It is taken before
  // the launch so that it holds the folder as it was, and a failure stops the start.
  if ((v.prompt || opts.gsd_stage) && (args.role_id || agent_id != "claude") && !images_only) {
    auto checkpoint_project = v.shell_project_id ? v.shell_project_id : args.project_id;
    fs::path checkpoint_path = args.project_path;
    std::string label = v.prompt.value_or("GSD stage command");
    auto made = co_await time_machine::checkpoint_before_turn(
        std::move(checkpoint_project), std::move(checkpoint_path), v.session_id, std::move(label));
    if (!made) co_return std::unexpected(std::move(made).error());
  }

  // Opened before the launch, so that a log that cannot be made fails the start while no program
  // is running yet.
  auto log = open_session_log(v.session_id);
  if (!log) co_return std::unexpected(std::move(log).error());

  // The level the process starts under, for checks made later against the
  // project's level then.
  std::optional<std::string> spawn_level;
  // Read just before the launch, to be close to what the process really starts under. Without a
  // project it stays empty, which is not the same as "careful".
  if (v.effective_project_id)
    spawn_level = co_await resolve_session_permission_level(env.app, v.effective_project_id,
                                                            args.project_path);

  auto launched = co_await launch_engine(v);
  if (!launched) {
    drop_unused_log(std::move(*log));
    co_return std::unexpected(std::move(launched).error());
  }

  // True for an opening message that is not a follow-up, for the listed agents. Cursor and Copilot
  // count only in shell mode: a Cursor start with a prompt gives true there and false otherwise,
  // and Claude gives false in both.
  const bool first_prompt = args.initial_prompt &&
                            (agent_id == "codex" || agent_id == "gemini" || agent_id == "muse" ||
                             (v.shell && (agent_id == "cursor" || agent_id == "copilot"))) &&
                            !opts.follow_up;
  // From here the permit, the channel and the spawn level belong to the hand-off. The log is
  // copied as a shared pointer instead, because `log` is still needed if the hand-off fails.
  HandOffValues values{.app = env.app,
                       .sessions = env.agent_state->sessions,
                       .agents = env.agent_state,
                       .bound_card_id = args.bound_card_id,
                       .started_card_id = args.active_card_identity,
                       .session_id = v.session_id,
                       .agent_id = agent_id,
                       .project_path = args.project_path,
                       .model = v.model,
                       .project_id = args.project_id,
                       .effective_project_id = v.effective_project_id,
                       .role_id = args.role_id,
                       .shell_project_id = v.shell_project_id,
                       .effort = args.effort,
                       .permission_level = args.permission_level,
                       .spawn_permission_level = std::move(spawn_level),
                       .channel = std::move(on_event),
                       .permit = std::move(*permit),
                       .log = log->log,
                       .fresh_start = fresh_start,
                       .shell = v.shell,
                       .plan_only = args.plan_only.value_or(false),
                       .first_prompt = first_prompt,
                       .provider_id = args.provider_id,
                       .resume_id = args.resume_from_cli_session_id,
                       .read_only = v.read_only};
  if (opts.gsd_stage)
    values.gsd_stage = turn::TurnStage{opts.gsd_stage->project_id, opts.gsd_stage->stage_id};
  values.seat_key = opts.seat_key;
  values.run_id = opts.run_id;
  auto handed = co_await hand_off_session(std::move(*launched), std::move(values));
  if (!handed) {
    drop_unused_log(std::move(*log));
    co_return std::unexpected(std::move(handed).error());
  }
  // Comes last on purpose: only a session that was handed off keeps what the observer took from
  // the opening message. Confirming earlier would keep it for a session that failed to start.
  confirm_delivery(*env.agent_state->sessions, v.session_id, opening);
  co_return SessionHandlePayload{handed->first, handed->second};
}

}  // namespace qb::agents
