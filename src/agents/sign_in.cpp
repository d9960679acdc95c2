/*
 * Runs an agent program's own login as a child process and returns once it has ended.
 * agent_trigger_login picks a flow by agent id; the flow starts the child, hands its output to
 * detached readers, then waits for the exit or a time limit, and for claude and cursor also for a
 * probe that sees the sign-in. The readers drop the output, log it redacted, or search it for an
 * address or pairing code to send out as an event. agent_login_submit_code runs beside a waiting
 * claude flow and reaches its stdin through the registry in AgentState, under that registry's
 * mutex.
 */
#include "agents/sign_in.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "agents/npm_shim.h"
#include "agents/sign_in_probe.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/json/json.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/redact/redact.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "agent sign-in";

// Characters that may stand at either end of a token. Bytes from 0x80 up count, so non-ASCII text
// is not cut apart, and '/' counts, so an address keeps its closing slash; quotes, brackets and
// full stops are trimmed.
bool is_token_core(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '-' || c == '/' || c == ':';
}

std::vector<std::string_view> login_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view token = text.substr(i, end - i);
    while (!token.empty() && !is_token_core(token.front())) token.remove_prefix(1);
    while (!token.empty() && !is_token_core(token.back())) token.remove_suffix(1);
    if (!token.empty()) tokens.push_back(token);
    i = end;
  }
  return tokens;
}

// One half of a pairing code: "AB12" passes, "ab12" and "A1" do not.
bool code_group(std::string_view g) {
  return g.size() >= 3 && g.size() <= 8 && std::ranges::all_of(g, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Completes once the probe reports the agent signed in; asks every `interval`.
rt::Task<void> until_signed_in(AgentAuthState::ProbeFn probe, std::string agent_id,
                               std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so the first probe runs one interval after the start, and a slow probe
    // delays the next instead of overlapping it.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto probing = probe(agent_id);
    AuthProbeResult answer = co_await std::move(probing);
    // Any other verdict means another round. The loop has no limit of its own and relies on being
    // cancelled when a competing wait finishes first.
    if (answer.verdict == AuthVerdict::SignedIn) co_return;
  }
}

rt::Task<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Which settled the flow: 0 the program ended, 1 the probe saw a sign-in, 2 the limit.
rt::Task<std::size_t> wait_program_probe_or_limit(std::shared_ptr<process::Child> child,
                                                  AgentAuthState::ProbeFn probe,
                                                  std::string agent_id,
                                                  std::chrono::milliseconds interval,
                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto exited = child->wait();
  auto signed_in = until_signed_in(std::move(probe), std::move(agent_id), interval);
  auto deadline = sleep_for(limit);
  // The || operator runs the three side by side, cancels the rest once one finishes, and gives a
  // variant whose index follows the order written here. Reordering the operands would change the
  // meaning of the returned number.
  auto winner = co_await (std::move(exited) || std::move(signed_in) || std::move(deadline));
  co_return winner.index();
}

// The program's end within the limit; false when the limit passed.
rt::Task<bool> wait_exit_within(std::shared_ptr<process::Child> child,
                                std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto exited = child->wait();
  auto deadline = sleep_for(limit);
  auto winner = co_await (std::move(exited) || std::move(deadline));
  co_return winner.index() == 0;
}

// The wait after the kill collects the exit, so no dead process is left behind. Flows also come
// here after the program ended by itself, so both calls have to cope with a finished child.
rt::Task<void> kill_and_reap(std::shared_ptr<process::Child> child) {
  child->kill();
  co_await child->wait();
}

// Reads a stream to its end, dropping it: a stream nobody reads would stall
// the program once its pipe is full.
rt::Task<void> drain_stream(asio::readable_pipe pipe) {
  process::LineReader lines(std::move(pipe));
  while (co_await lines.next()) {
  }
}

// Codex and Muse print what the user must do; without a console of their own
// that goes to the log.
rt::Task<void> log_stream(asio::readable_pipe pipe, std::string agent_id) {
  process::LineReader lines(std::move(pipe));
  // Stripping comes before redaction, because an escape sequence in the middle of a secret could
  // keep it from being recognised.
  while (auto line = co_await lines.next())
    QB_INFO(kTarget,
            "sign-in program output: " + redact::redact_secrets(strip_ansi_sequences(*line)),
            {"agent_id", agent_id});
}

// Goes on reading after the address is found, so the pipe keeps emptying. The scanner answers once
// at most, so an address printed twice still raises one event.
rt::Task<void> scan_claude_url(asio::readable_pipe pipe) {
  process::LineReader lines(std::move(pipe));
  ClaudeUrlScanner scanner(claude_login_url_in);
  while (auto line = co_await lines.next()) {
    if (auto url = scanner.feed(*line)) {
      if (auto sent = events::emit("claude-login-url", json::to_string(ClaudeLoginUrl{*url}));
          !sent)
        QB_WARN(kTarget, "failed to emit claude-login-url", {"error", sent.error().message()});
    }
  }
}

rt::Task<void> scan_copilot_code(asio::readable_pipe pipe) {
  process::LineReader lines(std::move(pipe));
  CopilotCodeScanner scanner(copilot_device_code_in);
  while (auto line = co_await lines.next()) {
    if (auto code = scanner.feed(*line)) {
      if (auto sent = events::emit("copilot-device-code", json::to_string(*code)); !sent)
        QB_WARN(kTarget, "failed to emit copilot-device-code", {"error", sent.error().message()});
      // The log line carries the address alone; the pairing code travels in the event.
      QB_INFO(kTarget, "copilot device flow: pairing code surfaced to the renderer",
              {"verification_uri", code->verification_uri});
    }
  }
}

void emit_settled(std::string_view event) {
  if (auto sent = events::emit(event); !sent)
    QB_WARN(kTarget, "failed to emit " + std::string(event), {"error", sent.error().message()});
}

// Appends `v` with two spaces per level. `depth` is the level of the closing bracket and members
// sit one deeper: at depth 1 members get 4 spaces and the bracket 2. Empty objects and arrays take
// the last branch together with scalars, having nothing to indent.
void pretty(std::string& out, const bj::value& v, int depth) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, member] : v.get_object()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json::append_string(out, k);
      out += ": ";
      pretty(out, member, depth + 1);
    }
    out += "\n" + close + "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      pretty(out, item, depth + 1);
    }
    out += "\n" + close + "]";
  } else {
    out += json::to_text(v);
  }
}

// Indexing adds a null when the key is missing; that null, or any other non-object such as `true`,
// is replaced by an empty object. The reference points into `parent`, so use it before adding
// further members there.
bj::object& child_object(bj::object& parent, std::string_view key) {
  bj::value& slot = parent[key];
  if (!slot.is_object()) slot = bj::object{};
  return slot.get_object();
}

// Gemini asks which sign-in to use and whether to link an editor; the answers
// are set in the user's own settings file beforehand. Its folder-trust check
// is a protection the user relies on outside the studio and is left alone.
Result<void> prepare_gemini_settings() {
  auto home = platform::resolve_home_dir();
  if (!home) return std::unexpected(home.error());
  const fs::path file = *home / ".gemini" / "settings.json";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("create ~/.gemini dir: {}", ec.message()));
  bj::object settings;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof())
      return fail(ErrorKind::Io,
                  fmt::format("read gemini settings.json: {}", os_error_text(errno)));
    const std::string old = std::move(text).str();
    auto parsed = json::parse(old);
    // Parsed settings become the base, so the entries set below leave the user's others in place.
    // Text that does not parse to an object cannot be merged: it goes to the backup file,
    // replacing an earlier backup, and the new settings start empty.
    if (parsed && parsed->is_object()) {
      settings = std::move(parsed->get_object());
    } else {
      fs::path backup = file.parent_path() / "settings.json.quillbark-bak";
      std::ofstream(backup, std::ios::binary | std::ios::trunc) << old;
    }
  }
  child_object(settings, "ide")["enabled"] = false;
  child_object(child_object(settings, "security"), "auth")["selectedType"] = "oauth-personal";
  std::string out;
  pretty(out, settings, 0);
  std::ofstream write(file, std::ios::binary | std::ios::trunc);
  write << out;
  // Brings buffered write errors into the stream state. Without it the check below could pass and
  // a failure would surface unseen in the destructor.
  write.flush();
  if (!write)
    return fail(ErrorKind::Io, fmt::format("write gemini settings.json: {}", os_error_text(errno)));
  return {};
}

process::Command login_command(const AgentAuthState& auth, std::string program,
                               std::vector<std::string> args) {
  process::Command command{.program = std::move(program), .args = std::move(args)};
  for (const auto& pair : auth.options().env) command.env.push_back(pair);
  return command;
}

AgentAuthState::ProbeFn probe_of(const AgentAuthState& auth) {
  if (auth.options().probe) return auth.options().probe;
  return [](std::string agent_id) { return probe_agent_sign_in(std::move(agent_id)); };
}

// An error's context, when there is one, takes the place of its message. The child gets shared
// ownership because the flow and the coroutines waiting on it each hold it.
Result<std::shared_ptr<process::Child>> start(const process::Command& command) {
  auto child = process::Child::spawn(command);
  if (!child) {
    const Error& e = child.error();
    return fail(e.kind(), e.context().empty() ? e.message() : e.context());
  }
  return std::make_shared<process::Child>(std::move(*child));
}

// Success means the program was started and the flow has ended, not that the user signed in: exit,
// probe and limit all lead to the same settled event. A failed start returns before any event.
rt::Task<Result<void>> claude_flow(std::shared_ptr<AgentState> state,
                                   std::shared_ptr<AgentAuthState> auth) {
  auto search = auth->options().search.value_or(cli_tools::process_program_search());
  auto command = login_command(*auth, cli_tools::resolve_agent_program("claude", search).string(),
                               {"auth", "login"});
  command.pipe_stdin = true;
  auto started = start(command);
  if (!started) co_return std::unexpected(started.error());
  auto child = *started;
  auto input = std::make_shared<asio::writable_pipe>(child->take_stdin());
  {
    // The lock covers the swap alone; held through the wait below, it would keep
    // agent_login_submit_code from delivering the code. A pipe left by an earlier attempt is
    // closed before it is replaced.
    auto lock = co_await state->login_stdin->mutex.lock();
    auto& slot = state->login_stdin->pipes["claude"];
    if (slot) {
      boost::system::error_code ignored;
      slot->close(ignored);
    }
    slot = input;
  }
  rt::spawn_detached("claude_login_url_scanner", scan_claude_url(child->take_stdout()));
  rt::spawn_detached("claude login stderr", drain_stream(child->take_stderr()));
  auto waiting = wait_program_probe_or_limit(child, probe_of(*auth), "claude",
                                             auth->options().login_probe_interval,
                                             auth->options().login_limit);
  co_await std::move(waiting);
  {
    auto lock = co_await state->login_stdin->mutex.lock();
    state->login_stdin->pipes.erase("claude");
  }
  // When the probe or the limit won, the program is still running. It is gone before the settled
  // event goes out.
  auto ending = kill_and_reap(child);
  co_await std::move(ending);
  emit_settled("claude-login-settled");
  co_return Result<void>{};
}

rt::Task<Result<void>> cursor_flow(std::shared_ptr<AgentAuthState> auth) {
  auto search = auth->options().search.value_or(cli_tools::process_program_search());
  auto resolved = resolve_npm_shim("cursor-agent", search);
  // The shim lookup may name arguments that have to come before the program's own, so "login" is
  // appended after them.
  auto args = resolved.leading_args;
  args.emplace_back("login");
  auto started = start(login_command(*auth, resolved.program, std::move(args)));
  if (!started) co_return std::unexpected(started.error());
  auto child = *started;
  rt::spawn_detached("cursor login stdout", drain_stream(child->take_stdout()));
  rt::spawn_detached("cursor login stderr", drain_stream(child->take_stderr()));
  auto waiting = wait_program_probe_or_limit(child, probe_of(*auth), "cursor",
                                             auth->options().login_probe_interval,
                                             auth->options().login_limit);
  co_await std::move(waiting);
  auto ending = kill_and_reap(child);
  co_await std::move(ending);
  emit_settled("cursor-login-settled");
  co_return Result<void>{};
}

// Gemini, Codex, Copilot and Muse: the program's end, or the limit.
rt::Task<Result<bool>> run_until_exit(std::shared_ptr<process::Child> child,
                                      std::chrono::milliseconds limit) {
  auto waiting = wait_exit_within(child, limit);
  const bool exited = co_await std::move(waiting);
  if (!exited) {
    auto ending = kill_and_reap(child);
    co_await std::move(ending);
  }
  // True means the limit passed, the reverse of wait_exit_within. The exit status is not looked
  // at, so a program that ended with an error also gives false.
  co_return !exited;
}

rt::Task<Result<void>> gemini_flow(std::shared_ptr<AgentAuthState> auth) {
  if (auto ready = prepare_gemini_settings(); !ready) co_return ready;
  auto search = auth->options().search.value_or(cli_tools::process_program_search());
  auto command = login_command(*auth, cli_tools::resolve_agent_program("gemini", search).string(),
                               {"-p", "Reply OK.", "--skip-trust"});
  command.pipe_stdin = true;
  auto started = start(command);
  if (!started) co_return std::unexpected(started.error());
  auto child = *started;
  {
    // Answers a confirmation in advance. Two bytes fit in the pipe's buffer, so the blocking write
    // does not wait for the program to read. Errors are dropped because the wait below notices a
    // program that has already ended; closing gives it end of input.
    asio::writable_pipe input = child->take_stdin();
    boost::system::error_code ignored;
    asio::write(input, asio::buffer(std::string_view("Y\n")), ignored);
    input.close(ignored);
  }
  rt::spawn_detached("gemini login stdout", drain_stream(child->take_stdout()));
  rt::spawn_detached("gemini login stderr", drain_stream(child->take_stderr()));
  auto running = run_until_exit(child, auth->options().login_limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  co_return Result<void>{};
}

// With `kill_at_end` the kill and wait follow a normal exit too; without it they happen on the
// limit alone. No settled event is sent, so the caller learns of the end from the result, and a
// timeout counts as success.
rt::Task<Result<void>> logged_flow(std::shared_ptr<AgentAuthState> auth, std::string agent_id,
                                   process::Command command, bool kill_at_end) {
  auto started = start(command);
  if (!started) co_return std::unexpected(started.error());
  auto child = *started;
  rt::spawn_detached("sign-in stdout", log_stream(child->take_stdout(), agent_id));
  rt::spawn_detached("sign-in stderr", log_stream(child->take_stderr(), agent_id));
  auto running = run_until_exit(child, auth->options().login_limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  if (kill_at_end) {
    auto ending = kill_and_reap(child);
    co_await std::move(ending);
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> copilot_flow(std::shared_ptr<AgentAuthState> auth) {
  QB_INFO(kTarget, "copilot device flow: starting login subprocess", {"agent_id", "copilot"});
  auto search = auth->options().search.value_or(cli_tools::process_program_search());
  auto started = start(login_command(
      *auth, cli_tools::resolve_agent_program("copilot", search).string(), {"login"}));
  if (!started) co_return std::unexpected(started.error());
  auto child = *started;
  rt::spawn_detached("copilot_device_code_scanner", scan_copilot_code(child->take_stdout()));
  rt::spawn_detached("copilot login stderr", drain_stream(child->take_stderr()));
  auto running = run_until_exit(child, auth->options().login_limit);
  // A Result<bool>: `!timed_out` asks whether there is an error, `*timed_out` whether the limit
  // passed. A timeout still ends in the settled event and success; the log line tells the two
  // apart.
  auto timed_out = co_await std::move(running);
  if (!timed_out) co_return std::unexpected(timed_out.error());
  emit_settled("copilot-login-settled");
  QB_INFO(kTarget, "copilot device flow: settled", {"agent_id", "copilot"},
          {"timed_out", *timed_out ? "true" : "false"});
  auth->evict("copilot");
  co_return Result<void>{};
}

}  // namespace

// Expects text with escape sequences already removed. The host must equal a listed one exactly, so
// a listed name with a port or an extra label added does not match.
std::optional<std::string> claude_login_url_in(std::string_view cleaned) {
  for (std::string_view token : login_tokens(cleaned)) {
    if (!token.starts_with("https://")) continue;
    std::string_view rest = token.substr(8);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (std::ranges::find(kClaudeSignInHosts, host) != kClaudeSignInHosts.end())
      return std::string(token);
  }
  return std::nullopt;
}

// Needs a code and an address in the same text, in either order, since each has its own pass. With
// one missing it returns none, and the scanner asks again when more lines have come in.
std::optional<CopilotDeviceCode> copilot_device_code_in(std::string_view cleaned) {
  const auto tokens = login_tokens(cleaned);
  std::optional<std::string_view> code;
  for (std::string_view token : tokens) {
    // Exactly one dash is required: "ABCD-1234" splits at 4 into two valid groups, "2024-01-15" is
    // skipped for its second dash, and "UTF-8" fails because "8" is too short.
    const auto dash = token.find('-');
    if (dash == std::string_view::npos || token.find('-', dash + 1) != std::string_view::npos)
      continue;
    if (code_group(token.substr(0, dash)) && code_group(token.substr(dash + 1))) {
      code = token;
      break;
    }
  }
  if (!code) return std::nullopt;
  std::optional<std::string_view> first_url;
  for (std::string_view token : tokens) {
    if (!token.starts_with("http://") && !token.starts_with("https://")) continue;
    // Such an address wins even when others came before it; failing that, the first address seen
    // is used.
    if (token.find("login/device") != std::string_view::npos)
      return CopilotDeviceCode{std::string(*code), std::string(token)};
    if (!first_url) first_url = token;
  }
  if (!first_url) return std::nullopt;
  return CopilotDeviceCode{std::string(*code), std::string(*first_url)};
}

// Searches all text gathered so far, so a code on one line and its address on a later one are
// found together. After the first hit, later calls return none.
template <class Answer>
std::optional<Answer> LoginScanner<Answer>::feed(std::string_view line) {
  if (surfaced_) return std::nullopt;
  text_ += line;
  text_ += '\n';
  auto found = find_(strip_ansi_sequences(text_));
  if (found) {
    surfaced_ = true;
    text_.clear();
    return found;
  }
  // Checked after the search, so text that has just passed the limit is still searched once before
  // it is dropped.
  if (text_.size() > kLoginScanBytes) text_.clear();
  return std::nullopt;
}

// The body of feed is in this file, so other files can link it for the types listed here; a new
// answer type needs its own line.
template class LoginScanner<std::string>;
template class LoginScanner<CopilotDeviceCode>;

// Returns when the flow has ended, not when it has started. An id without a flow is refused at the
// bottom, after its latch entry has been cleared.
rt::Task<Result<void>> agent_trigger_login(cmd::State<AgentState> state,
                                           cmd::State<AgentAuthState> auth, std::string agent_id) {
  bool cleared = false;
  {
    // A std::mutex must not be held across a co_await, so this block closes before any flow starts
    // and `cleared` carries the outcome out.
    auto& latch = *state->rejected_models;
    std::lock_guard lock(latch.mutex);
    cleared = latch.by_agent.erase(agent_id) > 0;
  }
  if (cleared)
    QB_INFO(kTarget, "rejected-model latch cleared on re-login (account may have changed)",
            {"agent_id", agent_id});
  auto shared_auth = auth.shared();
  if (agent_id == "claude") {
    auto flow = claude_flow(state.shared(), shared_auth);
    co_return co_await std::move(flow);
  }
  if (agent_id == "cursor") {
    auto flow = cursor_flow(shared_auth);
    co_return co_await std::move(flow);
  }
  if (agent_id == "gemini") {
    auto flow = gemini_flow(shared_auth);
    co_return co_await std::move(flow);
  }
  if (agent_id == "copilot") {
    auto flow = copilot_flow(shared_auth);
    co_return co_await std::move(flow);
  }
  auto search = shared_auth->options().search.value_or(cli_tools::process_program_search());
  if (agent_id == "codex") {
    auto command = login_command(
        *shared_auth, cli_tools::resolve_agent_program("codex", search).string(), {"login"});
    auto flow = logged_flow(shared_auth, agent_id, std::move(command), false);
    co_return co_await std::move(flow);
  }
  if (agent_id == "muse") {
    auto resolved = resolve_npm_shim("muse", search);
    auto args = resolved.leading_args;
    args.emplace_back("login");
    auto command = login_command(*shared_auth, resolved.program, std::move(args));
    auto flow = logged_flow(shared_auth, agent_id, std::move(command), true);
    co_return co_await std::move(flow);
  }
  co_return fail(ErrorKind::InvalidInput, fmt::format("agent '{}' is not wired", agent_id));
}

rt::Task<Result<void>> agent_login_submit_code(cmd::State<AgentState> state, std::string agent_id,
                                               std::string code) {
  auto registry = state->login_stdin;
  // Held until the write is done, so claude_flow cannot close or drop the pipe halfway and two
  // submissions cannot mix.
  auto lock = co_await registry->mutex.lock();
  auto it = registry->pipes.find(agent_id);
  if (it == registry->pipes.end() || !it->second)
    co_return fail(ErrorKind::NotFound, fmt::format("no active login for '{}'", agent_id));
  // The write refers to this buffer until it completes, so it has to be a local of the coroutine.
  // The newline ends the line the program reads.
  std::string bytes = code + "\n";
  boost::system::error_code ec;
  auto pipe = it->second;
  // Failures land in `ec` instead of being thrown. Success means the bytes entered the pipe, not
  // that the program accepted the code.
  co_await asio::async_write(*pipe, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::Io, "failed to deliver code to login process");
  co_return Result<void>{};
}

}  // namespace qb::agents
