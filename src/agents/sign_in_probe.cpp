/*
 * Asks each agent program whether its user is signed in and turns the outcome into one
 * AuthProbeResult. probe_agent_sign_in picks a probe by agent id; the probe finds its program,
 * runs it through run_probe, and judges the exit code, the JSON or known phrases in the output.
 * Gemini and Cursor first look at a stored sign-in, which can settle the answer without a child.
 * The order of the checks inside a probe matters, because output can match more than one of them.
 * The probes share no state: what they read of the machine comes in through SignInProbeEnv.
 */
#include "agents/sign_in_probe.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agents/npm_shim.h"
#include "platform/credentials/credential_store.h"
#include "platform/data_dirs.h"
#include "util/json/codec.h"
#include "util/json/record.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every field is optional, so a status object that lacks one still leaves a value to judge: a
// missing loggedIn counts as signed out, and a missing email or plan stays empty in the result.
struct ClaudeAuthStatusJson {
  std::optional<bool> logged_in;
  std::optional<std::string> auth_method;
  std::optional<std::string> api_provider;
  std::optional<std::string> email;
  std::optional<std::string> subscription_type;
};
QB_JSON_RECORD(ClaudeAuthStatusJson, field("loggedIn", &ClaudeAuthStatusJson::logged_in),
               field("authMethod", &ClaudeAuthStatusJson::auth_method),
               field("apiProvider", &ClaudeAuthStatusJson::api_provider),
               field("email", &ClaudeAuthStatusJson::email),
               field("subscriptionType", &ClaudeAuthStatusJson::subscription_type))

struct Ran {
  std::string out;
  std::string err;
  // None after a timeout, and also when the finished run reports no exit code, so a comparison
  // with 0 is false in both cases.
  std::optional<int> code;
  bool timed_out = false;
};

// Runs one probe child; the error is the system's text of a start failure,
// or nullopt-coded Ran with timed_out set.
rt::Task<Result<Ran>> run_probe(ResolvedProgram program, std::vector<std::string> args,
                                SignInProbeEnv env, std::chrono::milliseconds limit,
                                bool refreshed_path) {
  // A bare name was found on no absolute PATH entry: starting it would
  // search this process's PATH, whose relative entries name the working folder.
  if (!fs::path(program.program).is_absolute())
    co_return fail(ErrorKind::Io, os_error_text(ENOENT));
  // The leading arguments found with the program must come before the probe's own, which are
  // appended next.
  process::Command command{.program = program.program, .args = std::move(program.leading_args)};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = env.cwd;
  command.kill_grace = 0ms;
  for (const auto& pair : env.env) command.env.push_back(pair);
  // Only the Copilot probe asks for this; the other probes run with the environment set up above.
  if (refreshed_path) apply_refreshed_path(command, env.search);
  process::RunOptions options{
      .limit = limit,
      .input = std::nullopt,
      .max_output = 1024 * 1024,
      .output_on_timeout = true,
      .kill_group_on_exit = true,
      .drain_after_exit = 1s,
  };
  auto running = process::run_to_completion(std::move(command), options);
  auto run = co_await std::move(running);
  // The context is preferred as the error text when there is one, since the probes put this
  // message into the detail they report.
  if (!run) {
    const Error& e = run.error();
    co_return fail(ErrorKind::Io, e.context().empty() ? e.message() : e.context());
  }
  // A timeout is not an error here. The caller gets a Ran with timed_out set and no code, so a
  // probe that wants to tell a slow program from a failed one has to look at timed_out before the
  // code.
  co_return Ran{.out = process::repair_utf8(run->out),
                .err = process::repair_utf8(run->err),
                .code = run->timed_out ? std::nullopt : run->status.code,
                .timed_out = run->timed_out};
}

AuthProbeResult undecidable(std::string detail) {
  return AuthProbeResult{.verdict = AuthVerdict::Undecidable, .detail = std::move(detail)};
}

AuthProbeResult signed_in(std::optional<std::string> method) {
  return AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = std::move(method)};
}

// The match is case-sensitive, so callers pass lower-cased text and the phrases must be written in
// lower case too.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

// The JSON alone decides; the exit code is not looked at. The environment is taken by value, so it
// lives in the coroutine's frame while the child runs.
rt::Task<AuthProbeResult> probe_claude(SignInProbeEnv env) {
  auto program =
      ResolvedProgram{cli_tools::resolve_agent_program("claude", env.search).string(), {}};
  auto probe = run_probe(std::move(program), {"auth", "status", "--json"}, env, env.limit, false);
  auto ran = co_await std::move(probe);
  if (!ran) co_return undecidable("claude probe io error: " + ran.error().message());
  if (ran->timed_out) co_return undecidable("claude probe timed out");
  auto status = json::read<ClaudeAuthStatusJson>(ran->out);
  if (!status) co_return undecidable("claude probe parse error: " + status.error().message());
  // A default AuthProbeResult means signed out, here and in the other probes.
  if (!status->logged_in.value_or(false)) co_return AuthProbeResult{};
  std::optional<std::string> method;
  // An absent field equals none of these texts. For example, authMethod "claude.ai" gives
  // "subscription", apiProvider "console" with another authMethod gives "api", and anything else
  // is passed on as reported, or left empty when nothing was reported.
  if (status->auth_method == kClaudeWebAuthMethod)
    method = "subscription";
  else if (status->auth_method == "console" || status->api_provider == "console")
    method = "api";
  else
    method = status->auth_method;
  AuthProbeResult result = signed_in(std::move(method));
  result.account = status->email;
  result.plan = status->subscription_type;
  co_return result;
}

rt::Task<AuthProbeResult> probe_codex(SignInProbeEnv env) {
  auto probe =
      run_probe(resolve_npm_shim("codex", env.search), {"login", "status"}, env, env.limit, false);
  auto ran = co_await std::move(probe);
  if (!ran) co_return undecidable("codex probe io error: " + ran.error().message());
  if (ran->timed_out) co_return undecidable("codex probe timed out");
  const std::string out = ascii_lower(ran->out);
  const std::string err = ascii_lower(ran->err);
  // Exit code 0 is proof enough of a sign-in; the text then only tells the kind of account.
  if (ran->code == 0) {
    auto method_of = [](const std::string& text) -> std::optional<std::string> {
      if (text.find("chatgpt") != std::string::npos) return "subscription";
      if (text.find("api key") != std::string::npos) return "apiKey";
      return std::nullopt;
    };
    // Standard output is asked first and standard error only if it names no method. "Logged in
    // using an API key" gives "apiKey"; text that names neither kind counts as "subscription".
    auto method = method_of(out);
    if (!method) method = method_of(err);
    co_return signed_in(method.value_or("subscription"));
  }
  // The newline between the two streams keeps a phrase from matching across the end of one and the
  // start of the other.
  if (contains_any(out + "\n" + err, {"not logged in", "not signed in", "please run `codex login`",
                                      "please run codex login"}))
    co_return AuthProbeResult{};
  // A failure without a logout phrase may have another cause, so it is not reported as signed out.
  // The detail carries the exit code, or "none" if there was none.
  co_return undecidable(fmt::format("codex login status non-zero exit ({}) without a logout signal",
                                    ran->code ? std::to_string(*ran->code) : std::string("none")));
}

// A non-empty stored sign-in file answers at once. Otherwise a one-shot prompt is run, and either
// exit code 0 or a capacity message in its output proves the account.
rt::Task<AuthProbeResult> probe_gemini(SignInProbeEnv env) {
  if (env.home) {
    // With the error code overload a missing or unreadable file sets ec instead of throwing, and
    // the probe goes on to the program.
    std::error_code ec;
    const auto size = fs::file_size(*env.home / ".gemini" / "oauth_creds.json", ec);
    if (!ec && size != 0) co_return signed_in("subscription");
  }
  auto program =
      ResolvedProgram{cli_tools::resolve_agent_program("gemini", env.search).string(), {}};
  // --skip-trust: an untrusted working folder ends a headless run before it
  // reaches the account.
  auto probe = run_probe(std::move(program),
                         {"-p", "QUILLBARK_AUTH_PROBE", "--output-format", "json",
                          "--approval-mode", "plan", "--skip-trust"},
                         env, env.limit, false);
  auto ran = co_await std::move(probe);
  if (!ran) co_return AuthProbeResult{};
  bool capacity = false;
  // Both streams are searched line by line until the first capacity message. A last line without a
  // newline is still checked, after which the rest becomes empty and ends the loop.
  for (const std::string* stream : {&ran->out, &ran->err}) {
    std::string_view rest = *stream;
    while (!capacity && !rest.empty()) {
      const auto end = rest.find('\n');
      capacity = is_capacity_limit_line(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  // A throttled account is still a signed-in account.
  if (ran->code == 0 || capacity) co_return signed_in("subscription");
  co_return AuthProbeResult{};
}

// Characters, not bytes: a continuation byte of UTF-8 starts none.
std::size_t char_count(std::string_view text) {
  // In "é", the bytes C3 A9, the first masks to C0 and counts, the second masks to 80 and does
  // not, which makes one character.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Trims each line, drops the blank ones and keeps at most 800 characters, cutting between lines
// where it can. The collected lines are views into the caller's text, which must outlive the call.
std::string not_entitled_detail(std::string_view joined) {
  std::vector<std::string_view> lines;
  while (!joined.empty()) {
    const auto end = joined.find('\n');
    auto line = trim_white_space(joined.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    joined = end == std::string_view::npos ? std::string_view() : joined.substr(end + 1);
  }
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + std::string(lines[i]);
  constexpr std::size_t kMax = 800;
  if (char_count(all) <= kMax) return all;
  std::string fitted;
  std::size_t fitted_chars = 0;
  // Whole lines are taken while they fit, with one character counted for each newline between
  // them. Lines of 500, 250 and 100 characters give 500, then 751, then 852, so the third is left
  // out.
  for (auto line : lines) {
    const std::size_t next = fitted_chars + (fitted.empty() ? 0 : 1) + char_count(line);
    if (next > kMax) break;
    if (!fitted.empty()) fitted += '\n';
    fitted += line;
    fitted_chars = next;
  }
  // Nothing fitted, so the first line alone is longer than the limit and has to be cut inside.
  if (fitted.empty()) {
    // The first 800 characters, whole characters only.
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < all.size(); ++cut) {
      // The counter moves only on a byte that starts a character. The loop stops on the first byte
      // of character 801, so cut falls just behind the 800th character and never inside one.
      if ((static_cast<unsigned char>(all[cut]) & 0xC0) != 0x80 && chars++ == kMax) break;
    }
    fitted = all.substr(0, cut);
  }
  // The dots come on top of the limit, so a shortened text can have 803 characters.
  return fitted + "...";
}

// The phrases are tried in a fixed order: policy refusal, signed out, then exit code 0, then
// errors that count as signed in. The lower-cased copy is only for matching; the detail keeps the
// program's own spelling.
rt::Task<AuthProbeResult> probe_copilot(SignInProbeEnv env) {
  auto probe = run_probe(resolve_npm_shim("copilot", env.search),
                         {"-p", std::string(kCopilotProbePrompt), "-s", "--no-color"}, env,
                         env.copilot_limit, true);
  auto ran = co_await std::move(probe);
  if (!ran) co_return undecidable("copilot probe io error: " + ran.error().message());
  if (ran->timed_out) co_return undecidable("copilot probe timed out");
  const std::string joined = ran->out + "\n" + ran->err;
  const std::string text = ascii_lower(joined);
  // Tested first, so a policy refusal that also mentions signing in is still reported as not
  // entitled.
  if (contains_any(text, {"access denied by policy", "copilot cli policy"}) ||
      (text.find("policy setting") != std::string::npos &&
       text.find("preventing access") != std::string::npos))
    co_return AuthProbeResult{.verdict = AuthVerdict::NotEntitled,
                              .detail = not_entitled_detail(joined)};
  // These win over the exit code: a run that ends with 0 but prints one of them is signed out. The
  // space after 401 keeps a longer number such as 4013 from matching.
  if (contains_any(text, {"not authenticated", "not logged in", "not signed in",
                          "please run `copilot login`", "please run copilot login",
                          "run `copilot login`", "authentication required", "please sign in",
                          "sign in to github", "unauthorized", "401 ",
                          // What Copilot CLI 1.x prints with no token at all.
                          "no authentication information found"}))
    co_return AuthProbeResult{};
  if (ran->code == 0) co_return signed_in("subscription");
  // Complaints about credits, limits or model options count as signed in despite the failed run.
  // They are tried after the sign-out phrases, so a text with both is signed out.
  if (contains_any(text,
                   {"ai credits", "capierror", "does not support reasoning", "unsupported value",
                    "rate limit", "rate-limit", "too many requests", "quota"}) ||
      (text.find("insufficient") != std::string::npos && text.find("credit") != std::string::npos))
    co_return signed_in("subscription");
  co_return undecidable(
      fmt::format("copilot probe non-zero exit ({}) without a decisive auth signal",
                  ran->code ? std::to_string(*ran->code) : std::string("none")));
}

rt::Task<AuthProbeResult> probe_cursor(SignInProbeEnv env) {
  // A stored key settles the answer without starting the program. If no reader is set, or it
  // yields no key, the status command decides.
  if (env.read_credential) {
    auto key = env.read_credential("cursor-byo-key");
    if (key && *key) co_return signed_in("apiKey");
  }
  auto probe =
      run_probe(resolve_npm_shim("cursor-agent", env.search), {"status"}, env, env.limit, false);
  auto ran = co_await std::move(probe);
  if (!ran) co_return undecidable("cursor probe io error: " + ran.error().message());
  if (ran->timed_out) co_return undecidable("cursor probe timed out");
  std::string_view rest;
  // Escape sequences go first because a colour change inside the phrase would hide it. The account
  // is cut from this lower-cased text, so "Logged in as Some User" gives "some user".
  const std::string out = ascii_lower(strip_ansi_sequences(ran->out));
  rest = out;
  constexpr std::string_view kPhrase = "logged in as";
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (const auto at = line.find(kPhrase); at != std::string_view::npos) {
      AuthProbeResult result = signed_in("subscription");
      const auto account = trim_white_space(line.substr(at + kPhrase.size()));
      // A line that ends right after the phrase still means signed in, just without an account
      // name.
      if (!account.empty()) result.account = std::string(account);
      co_return result;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  co_return AuthProbeResult{};
}

}  // namespace

std::string_view verdict_name(AuthVerdict verdict) {
  switch (verdict) {
    case AuthVerdict::SignedIn:
      return "signed-in";
    case AuthVerdict::SignedOut:
      return "signed-out";
    case AuthVerdict::Undecidable:
      return "undecidable";
    case AuthVerdict::NotEntitled:
      return "not-entitled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new verdict is not handled.
  return "undecidable";
}

// Matches without regard to ASCII case, so "429 RESOURCE_EXHAUSTED" counts. probe_gemini uses it
// to recognise a throttled account.
bool is_capacity_limit_line(std::string_view line) {
  return contains_any(ascii_lower(line),
                      {"exhausted your capacity", "resource_exhausted", "rate limit", "rate-limit",
                       "too many requests", "quota exceeded"});
}

// For example, ESC "[32m" followed by "ok" and ESC "[0m" comes out as "ok". A sequence that the
// text cuts off is dropped up to the end.
std::string strip_ansi_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // The scan starts behind the "[", which itself lies between "@" and "~" and would otherwise
      // end the sequence at once.
      std::size_t j = i + 2;
      while (j < text.size() && (text[j] < '@' || text[j] > '~')) ++j;
      i = j;  // the final character (or the end) is dropped with the sequence
    }
  }
  return out;
}

// If no home folder can be found, home stays unset and the Gemini probe skips its stored file. The
// time limits keep their defaults.
SignInProbeEnv process_sign_in_probe_env() {
  SignInProbeEnv env{.search = cli_tools::process_program_search()};
  if (auto home = platform::resolve_home_dir()) env.home = *home;
  env.read_credential = [](std::string_view entry) { return platform::keychain_get(entry); };
  return env;
}

rt::Task<AuthProbeResult> probe_agent_sign_in(std::string agent_id, SignInProbeEnv env) {
  using Probe = rt::Task<AuthProbeResult> (*)(SignInProbeEnv);
  Probe probe = nullptr;
  if (agent_id == "claude") probe = probe_claude;
  if (agent_id == "codex") probe = probe_codex;
  if (agent_id == "gemini") probe = probe_gemini;
  if (agent_id == "copilot") probe = probe_copilot;
  if (agent_id == "cursor") probe = probe_cursor;
  // The probe gets the whole environment by move, so env must not be used after this.
  if (probe) {
    auto task = probe(std::move(env));
    co_return co_await std::move(task);
  }
  // No child is started for this agent, as no output could settle the question.
  if (agent_id == "muse")
    co_return undecidable(
        "muse exposes no status command, so sign-in can only be proven by taking a turn");
  // An agent id that is not known here is reported as signed out.
  co_return AuthProbeResult{};
}

// This is no coroutine itself: it builds the environment at the call and hands back the task of
// the form above, which owns both arguments.
rt::Task<AuthProbeResult> probe_agent_sign_in(std::string agent_id) {
  return probe_agent_sign_in(std::move(agent_id), process_sign_in_probe_env());
}

}  // namespace qb::agents
