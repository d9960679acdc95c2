/*
 * Starts one Gemini turn over ACP or as a stream-json child. launch_gemini_session checks the
 * setting, then a process-wide set of sessions barred from ACP, then the program's version, and a
 * no at one of them leads straight to the child. Otherwise it spawns the ACP turn detached and
 * waits until that turn reports ready or ends. A turn that fails before its start is classified,
 * announced and replaced by the child. The session id enters the set before that child starts, so
 * later turns of the session skip both probe and handshake.
 */
#include "agents/gemini_launch_mode.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <mutex>
#include <set>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::gemini_launch";
// Compared element by element from the left: {0, 42, 9} is below the floor, while {0, 43, 0} and
// {1, 0, 0} are not.
constexpr std::array<unsigned, 3> kAcpFloor = {0, 43, 0};

struct DisabledSessions {
  // Guards ids. Both accessors below hold it for their whole access, since launches may run on
  // different threads.
  std::mutex mutex;
  // std::less<> lets contains() look up a string_view without building a std::string first.
  std::set<std::string, std::less<>> ids;
};

DisabledSessions& disabled_sessions() {
  static DisabledSessions sessions;
  return sessions;
}

// Changes ASCII letters alone and ignores the locale, so the bytes of UTF-8 characters in an error
// text pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "1.2.3" or "1.2" (read as 1.2.0), digits only, no leading zeros.
std::optional<std::array<unsigned, 3>> version_of(std::string_view word) {
  while (!word.empty() && (word.front() == 'v' || word.front() == 'V')) word.remove_prefix(1);
  // Groups that are not given stay 0, which is how "1.2" becomes {1, 2, 0}.
  std::array<unsigned, 3> parts{0, 0, 0};
  std::size_t count = 0;
  while (true) {
    const auto dot = word.find('.');
    std::string_view group = word.substr(0, dot);
    if (group.empty() || count == 3) return std::nullopt;
    for (char c : group)
      if (c < '0' || c > '9') return std::nullopt;
    if (group.size() > 1 && group.front() == '0') return std::nullopt;
    // The group is known to be digits here, so the one way left to fail is a number too large for
    // unsigned.
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), parts[count]);
    if (ec != std::errc()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    word.remove_prefix(dot + 1);
  }
  // A lone number such as "7" is not taken for a version.
  if (count < 2) return std::nullopt;
  return parts;
}

// Runs the program with --version and gives its trimmed output. A program that cannot be run,
// exits with a failure or prints only white space gives none, which the caller takes as "unknown",
// not as "too old".
asio::awaitable<std::optional<std::string>> probe_gemini_version(LaunchOptions options) {
  const auto search = options.search.value_or(cli_tools::process_program_search());
  process::Command command{.program = cli_tools::resolve_agent_program("gemini", search).string(),
                           .args = {"--version"}};
  command.env = options.base_env;
  auto run = process::run_to_completion(std::move(command), {.limit = std::chrono::seconds(15)});
  auto ran = co_await std::move(run);
  if (!ran || !ran->status.success()) co_return std::nullopt;
  std::string text = process::repair_utf8(ran->out);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) co_return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1: for "\n0.43.0\n" first is 1 and last is 6, so six
  // characters are kept.
  co_return text.substr(first, last - first + 1);
}

Result<Launched> start_stream(const LaunchRequest& request, const LaunchOptions& options) {
  return launch_gemini_stream(request, options);
}

// Takes its arguments by value because it runs detached: the coroutine frame must own them after
// launch_gemini_session has returned. The outcome channel is how the end of the turn gets back to
// whoever holds the receiver.
asio::awaitable<void> run_acp_turn(acp::GeminiAcpLaunch launch,
                                   rt::OneShot<acp::GeminiAcpOutcome>::Sender outcome) {
  auto turn = acp::run_gemini_acp_turn(std::move(launch));
  auto result = co_await std::move(turn);
  std::move(outcome).send(std::move(result));
}

}  // namespace

void emit_gemini_acp_fallback(int category, std::string_view stderr_snippet) {
  const std::string payload = json::to_text(
      bj::object{{"category", category}, {"stderrSnippet", std::string(stderr_snippet)}});
  // A failed emit stops at this warning, so a front end that cannot be reached does not keep the
  // fallback child from starting.
  if (auto sent = events::emit("gemini-acp-fallback", payload); !sent)
    QB_WARN(kTarget, "failed to emit gemini-acp-fallback", {"error", sent.error().message()});
}

void disable_acp_for_session(std::string_view session_id) {
  auto& sessions = disabled_sessions();
  std::lock_guard lock(sessions.mutex);
  sessions.ids.emplace(session_id);
}

bool acp_disabled_for_session(std::string_view session_id) {
  auto& sessions = disabled_sessions();
  std::lock_guard lock(sessions.mutex);
  return sessions.ids.contains(session_id);
}

bool gemini_transport_wants_acp(const std::optional<bj::value>& setting) {
  // An absent setting, another JSON kind or a missing member all mean stream-json. The comparison
  // is exact, so "ACP" does not count.
  if (!setting || !setting->is_object()) return false;
  const auto* gemini = setting->get_object().if_contains("gemini");
  return gemini != nullptr && gemini->is_string() && gemini->get_string() == "acp";
}

std::optional<bool> gemini_version_below_acp_floor(std::string_view version_text) {
  std::size_t at = 0;
  while (at < version_text.size()) {
    // Parentheses separate words just as white space does. In "gemini (0.42.1)" the word "gemini"
    // is no version and is passed over, then "0.42.1" gives {0, 42, 1}, which is below the floor.
    // The first word that reads as a version decides.
    const auto start = version_text.find_first_not_of(" \t\r\n\f\v()", at);
    if (start == std::string_view::npos) break;
    auto end = version_text.find_first_of(" \t\r\n\f\v()", start);
    if (end == std::string_view::npos) end = version_text.size();
    if (auto version = version_of(version_text.substr(start, end - start)))
      return *version < kAcpFloor;
    at = end;
  }
  return std::nullopt;
}

int classify_acp_handshake_failure(std::string_view error_text) {
  const std::string text = lower(error_text);
  // Tested first, so a text that also mentions the protocol still counts as a rejected flag. Both
  // parts are needed: "Unknown argument: --acp" gives 1, but "unknown argument: --foo" goes on to
  // the tests below.
  if (contains(text, "--acp") &&
      (contains(text, "unknown argument") || contains(text, "unrecognized") ||
       contains(text, "unexpected argument") || contains(text, "unknown option") ||
       contains(text, "unknown flag")))
    return kAcpFlagRejected;
  // "initialize" alone is not enough, as it may appear in harmless output; it needs a sign of an
  // error beside it. "Initialize returned an error" gives 2.
  if (contains(text, "protocolversion") || contains(text, "protocol version") ||
      contains(text, "unsupported protocol") ||
      (contains(text, "initialize") && (contains(text, "error") || contains(text, "-32"))))
    return kAcpProtocolFailed;
  return kAcpOtherHandshakeFailure;
}

Result<Launched> fall_back_from_acp_handshake(std::string_view error_text,
                                              const LaunchRequest& request,
                                              const LaunchOptions& options) {
  const int category = classify_acp_handshake_failure(error_text);
  const std::string snippet = acp::acp_failure_snippet(error_text);
  QB_WARN(kTarget, "ACP handshake failed — falling back to stream-json", {"category", category},
          {"snippet", snippet});
  emit_gemini_acp_fallback(category, snippet);
  // Done before the child is started, so the session stays off ACP even when start_stream fails.
  disable_acp_for_session(request.session_id);
  return start_stream(request, options);
}

asio::awaitable<Result<GeminiLaunch>> launch_gemini_session(GeminiLaunchInputs inputs) {
  // Refers into inputs, which the coroutine frame owns, so it stays valid across each co_await
  // below.
  const LaunchRequest& request = inputs.request;
  if (!gemini_transport_wants_acp(inputs.transport_setting)) {
    CO_ASSIGN_OR_RETURN(Launched stream, start_stream(request, inputs.options));
    co_return GeminiLaunch{std::move(stream)};
  }
  // Asked before the probe, which starts a process and may take up to 15 seconds.
  if (acp_disabled_for_session(request.session_id)) {
    QB_DEBUG(kTarget, "ACP disabled for this session — spawning stream-json without re-probe",
             {"session", request.session_id});
    CO_ASSIGN_OR_RETURN(Launched stream, start_stream(request, inputs.options));
    co_return GeminiLaunch{std::move(stream)};
  }
  auto probe = probe_gemini_version(inputs.options);
  if (auto version = co_await std::move(probe)) {
    // An unreadable version counts as new enough. ACP is then tried, and a handshake failure still
    // leads to the fallback.
    if (gemini_version_below_acp_floor(*version).value_or(false)) {
      QB_WARN(kTarget,
              "Gemini CLI below 0.43.0 ACP floor — falling back to stream-json (category 3)",
              {"version", *version});
      emit_gemini_acp_fallback(kAcpVersionTooOld, "");
      disable_acp_for_session(request.session_id);
      CO_ASSIGN_OR_RETURN(Launched stream, start_stream(request, inputs.options));
      co_return GeminiLaunch{std::move(stream)};
    }
  }

  CO_ASSIGN_OR_RETURN(AgentEventPipe pipe, agent_event_pipe());
  // Two signals from one turn: ready fires once it has started, outcome once it has ended. The
  // sending ends go to the turn and the receiving ends stay here.
  auto [ready_tx, ready_rx] = rt::OneShot<bool>::make();
  auto [outcome_tx, outcome_rx] = rt::OneShot<acp::GeminiAcpOutcome>::make();
  acp::GeminiAcpLaunch launch{
      .working_folder = request.working_folder,
      .session_id = request.session_id,
      .prompt = request.prompt,
      .model = request.model,
      .sink = pipe.sink,
      .cancel = inputs.cancel,
      .ready = std::move(ready_tx),
      .agent_state = inputs.agent_state,
      .search = inputs.options.search,
      .base_env = inputs.options.base_env,
      .permission_window = inputs.permission_window,
  };
  rt::spawn_detached("gemini acp turn", run_acp_turn(std::move(launch), std::move(outcome_tx)));

  auto ready = ready_rx.wait();
  auto ended = outcome_rx.wait();
  // Waits for whichever comes first and cancels the other wait; index 0 is ready, index 1 the
  // outcome. The outcome receiver is used again after a cancelled wait, either handed to the
  // caller or waited on anew.
  auto first = co_await (std::move(ready) || std::move(ended));
  std::optional<acp::GeminiAcpOutcome> outcome;
  // Winning the race is not enough: an empty value means the ready sender went away without
  // firing.
  if (first.index() == 0 && std::get<0>(first).has_value()) {
    co_return GeminiLaunch{GeminiAcpRunning{std::move(pipe.reader), std::move(outcome_rx)}};
  }
  if (first.index() == 1) {
    outcome = std::move(std::get<1>(first));
  } else {
    // The ready signal went unfired: the turn ended before it started.
    outcome = co_await outcome_rx.wait();
  }
  if (!outcome) co_return fail(ErrorKind::Internal, "the Gemini ACP turn ended without an outcome");
  // The turn is already over but got past its start, so running the prompt again as stream-json
  // could repeat its work. The outcome has been taken from its channel, so it is put into a new
  // one, and the caller handles this turn like one still running.
  if (outcome->kind != acp::GeminiAcpOutcomeKind::FailedBeforeStart) {
    auto [done_tx, done_rx] = rt::OneShot<acp::GeminiAcpOutcome>::make();
    std::move(done_tx).send(std::move(*outcome));
    co_return GeminiLaunch{GeminiAcpRunning{std::move(pipe.reader), std::move(done_rx)}};
  }
  CO_ASSIGN_OR_RETURN(Launched stream,
                      fall_back_from_acp_handshake(outcome->error, request, inputs.options));
  co_return GeminiLaunch{std::move(stream)};
}

}  // namespace qb::agents
