/*
 * Checks how an agent program is signed in, first through the scanners that pick an address or
 * device code out of its output, then through the commands a user triggers. The scanner tests feed
 * text straight in and compare each answer. The command tests share a fixture whose shell, command
 * table, agent state and recording sink are wired together. Each installs its own AgentAuthState
 * with use_auth before calling a command, then judges the flow by the command's answer, the
 * recorded events and what the started program left on disk.
 */
#include "agents/sign_in.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "core/events/emit.h"
#include "support/agent_cli.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/json/json.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds every line to one scanner, so what it remembers from earlier lines counts, and returns one
// answer per line at the same index.
std::vector<std::optional<std::string>> claude_scan(std::vector<std::string> lines) {
  ClaudeUrlScanner scanner(claude_login_url_in);
  std::vector<std::optional<std::string>> out;
  for (const auto& line : lines) out.push_back(scanner.feed(line));
  return out;
}

TEST(SignInScanners, ClaudeSurfacesOnlyItsOwnSignInAddressOnce) {
  using Lines = std::vector<std::string>;
  // url is the one address expected from all the lines together. The accepted cases show the
  // trailing full stop, brackets and colour codes being cut off. The rejected ones cover plain
  // http and hosts that merely contain claude.ai. An address broken after its host is surfaced as
  // far as the first piece goes, while a host broken in two gives nothing.
  struct Case {
    Lines lines;
    std::optional<std::string> url;
  } cases[] = {
      {{"visit:", "https://claude.ai/oauth/authorize?code=true&x=1."},
       "https://claude.ai/oauth/authorize?code=true&x=1"},
      {{"\x1b[1m\x1b[34mhttps://claude.com/cai/oauth/authorize?a=b\x1b[0m"},
       "https://claude.com/cai/oauth/authorize?a=b"},
      {{"(https://claude.ai)"}, "https://claude.ai"},
      {{"http://claude.ai/oauth/authorize?a=b"}, std::nullopt},
      {{"https://claude.ai.evil.example/oauth"}, std::nullopt},
      {{"https://evil.example/claude.ai"}, std::nullopt},
      {{"https://claude.ai/oauth/autho", "rize?x=1"}, "https://claude.ai/oauth/autho"},
      {{"https://clau", "de.ai/oauth"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    auto answers = claude_scan(c.lines);
    std::optional<std::string> found;
    for (auto& a : answers)
      if (a) found = a;
    EXPECT_EQ(found, c.url);
  }
  // Once surfaced, later lines are dropped.
  auto twice = claude_scan({"https://claude.ai/a", "https://claude.ai/b"});
  EXPECT_EQ(twice[0], "https://claude.ai/a");
  EXPECT_EQ(twice[1], std::nullopt);
  // Unmatched output beyond the cap is forgotten.
  EXPECT_EQ(claude_scan({"https://clau", std::string(9000, 'x'), "de.ai/x"}).back(), std::nullopt);
}

TEST(SignInScanners, CopilotNeedsACodeAndAnAddress) {
  // code is empty unless the text holds both a well-formed code and an address. The accepted codes
  // have two groups of capitals or digits, such as ABC-12345678. Lower case, a first group of two
  // or nine letters, or a third group is refused. With two addresses in the text, the one ending
  // in /login/device is expected, though the other comes first.
  struct Case {
    std::string text;
    std::optional<CopilotDeviceCode> code;
  } cases[] = {
      {"Enter code ABCD-1234 at https://github.com/login/device",
       CopilotDeviceCode{"ABCD-1234", "https://github.com/login/device"}},
      {"see https://docs.github.com, then at https://github.com/login/device enter "
       "\x1b[1mAB12-CD34\x1b[0m.",
       CopilotDeviceCode{"AB12-CD34", "https://github.com/login/device"}},
      {"code ABC-12345678 open https://example.com/x",
       CopilotDeviceCode{"ABC-12345678", "https://example.com/x"}},
      {"code abcd-1234 https://github.com/login/device", std::nullopt},
      {"code AB-1234 https://github.com/login/device", std::nullopt},
      {"code ABCDEFGHI-1234 https://github.com/login/device", std::nullopt},
      {"code ABCD-1234-EFGH https://github.com/login/device", std::nullopt},
      {"code ABCD-1234 but no address yet", std::nullopt},
  };
  // The text is stripped first because the final "m" of an escape sequence would otherwise sit
  // directly against the code, as in the AB12-CD34 case.
  for (const auto& c : cases)
    EXPECT_EQ(copilot_device_code_in(strip_ansi_sequences(c.text)), c.code) << c.text;

  // Code and address may come in separate feeds: the scanner holds on to the first line and
  // answers once the second completes the pair.
  CopilotCodeScanner scanner(copilot_device_code_in);
  EXPECT_EQ(scanner.feed("Your code: WXYZ-9876"), std::nullopt);
  EXPECT_EQ(scanner.feed("Open https://github.com/login/device"),
            (CopilotDeviceCode{"WXYZ-9876", "https://github.com/login/device"}));
  // After 9000 characters of filler the earlier code is no longer remembered, so the address alone
  // gives no answer.
  CopilotCodeScanner forgetful(copilot_device_code_in);
  EXPECT_EQ(forgetful.feed("Your code: WXYZ-9876"), std::nullopt);
  EXPECT_EQ(forgetful.feed(std::string(9000, '.')), std::nullopt);
  EXPECT_EQ(forgetful.feed("Open https://github.com/login/device"), std::nullopt);
}

// Members are destroyed in reverse order of declaration, so rt_ must stay first: the runtime then
// outlives the table, shell and states that were built after it.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    commands::register_agents_commands(table_);
    // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(shell_->managed.put<AgentState>(state_));
    events::attach_sink(sink_);
  }
  // The destructor body runs before the members go, so sink_ is still alive while it is being
  // detached.
  ~SignInTest() override { events::detach_sink(sink_.get()); }

  // Kept out of the constructor because each test needs its own probe, limits and search path. A
  // failed ASSERT leaves just this helper, not the test that called it.
  void use_auth(AgentAuthState::Options options) {
    auth_ = std::make_shared<AgentAuthState>(std::move(options));
    ASSERT_TRUE(shell_->managed.put<AgentAuthState>(auth_));
  }
  // A probe that reports a sign-in once `ready` holds.
  static AgentAuthState::ProbeFn probe_when(std::function<bool()> ready) {
    // The coroutine reads ready from the closure, not from its own frame, so the ProbeFn has to
    // outlive every task it starts. The argument is ignored: the verdict is the same for any
    // agent.
    return [ready](std::string) -> rt::Task<AuthProbeResult> {
      co_return AuthProbeResult{.verdict =
                                    ready() ? AuthVerdict::SignedIn : AuthVerdict::SignedOut};
    };
  }
  // Cuts the program search off from the machine: PATH is the one variable it can read, no managed
  // node directory is set and etc_dir points at nothing.
  cli_tools::ProgramSearch search_with_path(std::string path) {
    cli_tools::ProgramSearch search;
    search.env = [path](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      return std::nullopt;
    };
    search.managed_node_dir.reset();
    search.etc_dir = "/nonexistent-etc";
    return search;
  }
  // Waits for the answer, so limit should exceed the flow's own login_limit: 90s against 60s for
  // Claude, the default 30s against 20s for Gemini.
  test::Answer call(const std::string& name, const std::string& args,
                    std::chrono::seconds limit = 30s) {
    return test::call_command(table_, shell_, name, args, limit);
  }

  rt::Runtime rt_{2};
  cmd::CommandTable table_;
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  // The same object the shell manages, so a test can fill it before a command and inspect it
  // afterwards.
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
  std::shared_ptr<AgentAuthState> auth_;
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
};

// Signal 0 delivers nothing and just asks whether the pid can be signalled. An ended process whose
// parent has not collected it still answers, so state Z in /proc counts as gone too.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name may itself hold spaces or brackets, so the state is located from the last
  // ')'. In "42 (sh) Z 1" that is index 6, which puts the state at 8. An unreadable entry yields
  // an empty line and false, leaving the next poll to decide.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(SignInTest, TheRealClaudeCodeSurfacesItsSignInAddressAndIsEndedAtSettle) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  test::AgentSandbox sandbox;
  // No browser is opened from the test.
  auto command = sandbox.command(claude, {}, {{"BROWSER", "/bin/true"}, {"DISPLAY", ""}});
  const std::string path = claude.parent_path().string() + ":" + env::get("PATH").value_or("");
  auto sink = sink_;
  // Nobody really signs in: the probe reports success once the address event has been recorded,
  // which lets the flow settle.
  use_auth({.probe = probe_when([sink] { return sink->count("quillbark://claude-login-url") > 0; }),
            .search = search_with_path(path),
            .env = command.env,
            .login_limit = 60s,
            .login_probe_interval = 50ms});
  // Filled in beforehand so that the check after the login can show the entry was cleared.
  state_->rejected_models->by_agent["claude"] = {"opus"};
  auto answer = call("agent_trigger_login", R"({"agentId":"claude"})", 90s);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_FALSE(state_->rejected_models->by_agent.contains("claude"));
  auto events = sink_->snapshot();
  ASSERT_EQ(sink_->count("quillbark://claude-login-url"), 1U);
  ASSERT_EQ(events.back().first, "quillbark://claude-login-settled");
  for (auto& [name, payload] : events) {
    if (name != "quillbark://claude-login-url") continue;
    auto url = json::parse(payload).value().at("url").as_string();
    EXPECT_TRUE(std::string_view(url).starts_with("https://claude.ai/oauth/authorize?")) << payload;
  }
  // The entry went with the flow.
  EXPECT_EQ(call("agent_login_submit_code", R"({"agentId":"claude","code":"x"})").json,
            R"("no active login for 'claude'")");
}

TEST_F(SignInTest, SubmitDeliversTheCodeAndSettleEndsTheWholeGroup) {
  test::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path got = dir / "got.txt";
  const fs::path pids = dir / "pids.txt";
  {
    std::ofstream script(bin / "claude");
    // The pids are written before the address is printed, so they are on disk by the time its
    // event is seen. Both files are written under a .tmp name and renamed, so a file that exists
    // is complete. The background sleep gives the group a second member, and the last sleep keeps
    // the script from exiting by itself.
    script << "#!/bin/sh\n"
           << "sleep 300 &\n"
           << "echo $$ $! > '" << pids.string() << ".tmp' && mv '" << pids.string() << ".tmp' '"
           << pids.string() << "'\n"
           << "printf 'visit: \\033[4mhttps://claude.ai/oauth/authorize?c=1\\033[0m.\\n'\n"
           << "read code\n"
           << "echo \"$code\" > '" << got.string() << ".tmp' && mv '" << got.string() << ".tmp' '"
           << got.string() << "'\n"
           << "sleep 300\n";
  }
  ::chmod((bin / "claude").c_str(), 0755);
  // Signed in means got.txt exists, which cannot happen before the script has read a code. The
  // test's bin directory leads the path, so its claude is found ahead of an installed one.
  use_auth({.probe = probe_when([got] { return fs::exists(got); }),
            .search = search_with_path(bin.string() + ":/usr/bin:/bin"),
            .login_limit = 60s,
            .login_probe_interval = 20ms});
  EXPECT_EQ(call("agent_login_submit_code", R"({"agentId":"claude","code":"x"})").json,
            R"("no active login for 'claude'")");

  // Dispatched without waiting, unlike call(), because this command answers when the login settles
  // and the code has to be submitted before that.
  auto login = std::make_shared<test::OneReplySink>();
  auto doc = json::parse_document(R"({"agentId":"claude"})");
  ASSERT_TRUE(
      table_.dispatch(cmd::Invocation{cmd::Message{"agent_trigger_login", std::move(*doc), shell_},
                                      cmd::Reply(login, "agent_trigger_login"),
                                      {}}));
  ASSERT_TRUE(
      test::eventually([&] { return sink_->count("quillbark://claude-login-url") == 1; }, 20s));
  auto sent = call("agent_login_submit_code", R"({"agentId":"claude","code":"CODE-123#abc"})");
  ASSERT_TRUE(sent.ok) << sent.json;
  auto settled = login->wait(30s);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->ok) << settled->json;
  std::ifstream code_file(got);
  std::string code;
  std::getline(code_file, code);
  EXPECT_EQ(code, "CODE-123#abc");
  pid_t program = 0, sleeper = 0;
  std::ifstream(pids) >> program >> sleeper;
  // If the pids could not be read, sleeper is still 0 and the test stops here. kill(0, 0) would
  // address the test's own process group and prove nothing.
  ASSERT_GT(sleeper, 0);
  // Both sleeps last 300 seconds, far beyond these waits, so the two processes can be gone in time
  // just by being ended.
  EXPECT_TRUE(
      test::eventually([&] { return process_gone(program) && process_gone(sleeper); }, 10s));
  EXPECT_EQ(sink_->snapshot().back().first, "quillbark://claude-login-settled");
}

TEST_F(SignInTest, UnwiredAgentsAndTheGeminiSettings) {
  test::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  use_auth({.search = search_with_path(bin.string() + ":/usr/bin:/bin"), .login_limit = 20s});
  // The rejected models are expected to be cleared even though the login itself is refused.
  state_->rejected_models->by_agent["droid"] = {"x"};
  EXPECT_EQ(call("agent_trigger_login", R"({"agentId":"droid"})").json,
            R"("agent 'droid' is not wired")");
  EXPECT_FALSE(state_->rejected_models->by_agent.contains("droid"));

  test::ScopedEnv override_home("QUILLBARK_HOME_OVERRIDE", home.path().string());
  fs::create_directories(home / ".gemini");
  // Exits 0 when the line it reads is exactly Y and 3 otherwise, so the answer written to its
  // input decides how it ends.
  std::ofstream(bin / "gemini")
      << "#!/bin/sh\nread answer\n[ \"$answer\" = Y ] && exit 0\nexit 3\n";
  ::chmod((bin / "gemini").c_str(), 0755);
  // A file that is not a JSON object is replaced and its old text kept as a backup. Inside an
  // object, a wrongly typed "security" such as 7 is replaced in place, other keys and their order
  // survive, and missing keys are appended, without a backup.
  struct Case {
    std::string before;
    std::string after;
    std::optional<std::string> backup;
  } cases[] = {
      {"[1,2]",
       "{\n  \"ide\": {\n    \"enabled\": false\n  },\n  \"security\": {\n    \"auth\": "
       "{\n      \"selectedType\": \"oauth-personal\"\n    }\n  }\n}",
       "[1,2]"},
      {R"({"security":7,"theme":"x","ide":{"enabled":true,"a":[]}})",
       "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"oauth-personal\"\n    }\n "
       " "
       "},\n  \"theme\": \"x\",\n  \"ide\": {\n    \"enabled\": false,\n    \"a\": []\n  }\n}",
       std::nullopt},
      {R"({"security":{"folderTrust":{"enabled":true}}})",
       "{\n  \"security\": {\n    \"folderTrust\": {\n      \"enabled\": true\n    },\n    "
       "\"auth\": "
       "{\n      \"selectedType\": \"oauth-personal\"\n    }\n  },\n  \"ide\": {\n    \"enabled\": "
       "false\n  }\n}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The first case leaves a backup behind, which would make the next case's check for none fail.
    fs::remove(home / ".gemini" / "settings.json.quillbark-bak");
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the command reads it.
    std::ofstream(home / ".gemini" / "settings.json", std::ios::trunc) << c.before;
    auto a = call("agent_trigger_login", R"({"agentId":"gemini"})");
    EXPECT_TRUE(a.ok) << a.json;
    std::ifstream in(home / ".gemini" / "settings.json");
    std::string after((std::istreambuf_iterator<char>(in)), {});
    // Compared byte for byte, so indentation, key order and the missing final newline are all part
    // of the expectation.
    EXPECT_EQ(after, c.after) << c.before;
    const fs::path bak = home / ".gemini" / "settings.json.quillbark-bak";
    EXPECT_EQ(fs::exists(bak), c.backup.has_value());
    if (c.backup) {
      std::ifstream b(bak);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(b)), {}), *c.backup);
    }
  }
}

}  // namespace
}  // namespace qb::agents
