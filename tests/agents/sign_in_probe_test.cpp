/*
 * Checks how an agent program's output, exit code, stored sign-in or silence turns into a sign-in
 * verdict. The fixture gives each probe a PATH, a home and a credential reader of its own. One
 * group of tests writes small shell scripts that print a known answer; the other runs the real
 * programs in a sandbox, some against a fake model server. A test places its files and keys first
 * and probes afterwards, since the probe answers from what it finds then.
 */
#include "agents/sign_in_probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/agent_cli.h"
#include "support/fake_models/fake_model_server.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// googletest finds PrintTo by argument-dependent lookup, which searches qb::agents but not an
// unnamed namespace inside it. That is why the unnamed namespace is closed before this function
// and opened again after it. An absent optional prints as -.
void PrintTo(const AuthProbeResult& r, std::ostream* os) {
  *os << verdict_name(r.verdict) << " detail=\"" << r.detail
      << "\" account=" << r.account.value_or("-") << " plan=" << r.plan.value_or("-")
      << " method=" << r.auth_method.value_or("-");
}

namespace {

// Probes against programs found on one folder of our own: either small
// stand-in scripts or the real pinned agent programs.
class SignInProbeTest : public ::testing::Test {
 protected:
  // Our folder stands first on PATH, ahead of the system folders. Any other variable reads as
  // unset, so the search gets nothing else from the machine's own environment.
  SignInProbeEnv env_for(const fs::path& bin) {
    SignInProbeEnv env;
    const std::string path = bin.string() + ":/usr/bin:/bin";
    env.search.env = [path](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      return std::nullopt;
    };
    env.search.etc_dir = dir_ / "etc";
    env.home = dir_ / "home";
    env.cwd = dir_ / "home";
    env.env = {{"HOME", (dir_ / "home").string()}};
    // Reads cursor_key_ through this when it is called, so a key set before the probe runs is
    // seen. An entry it does not hold gives an empty optional: a successful read that found
    // nothing, not an error.
    env.read_credential = [this](std::string_view entry) -> Result<std::optional<std::string>> {
      if (entry == "cursor-byo-key" && cursor_key_) return cursor_key_;
      return std::optional<std::string>{};
    };
    env.limit = 8s;
    return env;
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / "bin" / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before it is run. A new file gets no execute permission from ofstream,
    // hence the chmod.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  AuthProbeResult probe(const std::string& agent, SignInProbeEnv env) {
    // The 50 s must stay above env.limit, which is 8 s for scripts and 30 s for real programs, so
    // that a slow program ends in the probe's own verdict and not in an overrun of this outer
    // wait.
    return rt::test::run_within(rt_, probe_agent_sign_in(agent, std::move(env)), 50s);
  }
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "home");
  }

  rt::Runtime rt_{2};
  qb::test::TempDir dir_;
  std::optional<std::string> cursor_key_;
};

// The words decide more than the exit code. Claude's JSON counts although its script exits with 1,
// and an exhausted or rate-limited answer from Gemini or Copilot counts as signed in. A policy
// refusal beats a "Not logged in" on the same line. When nothing settles it, the verdict is
// Undecidable and the detail says why.
TEST_F(SignInProbeTest, EachProgramsAnswerBecomesItsVerdict) {
  struct Case {
    const char* agent;
    const char* program;
    std::string body;
    AuthProbeResult expected;
  };
  // A first line of 33 characters and 30 more of 49 or 50 make 1553 with their line breaks, so the
  // text passes the bound of 800 and has to be cut.
  const std::string long_policy = [] {
    std::string text = "echo 'Access denied by policy settings.'\n";
    for (int i = 0; i < 30; ++i)
      text += "echo 'Your organization has disabled Copilot CLI line " + std::to_string(i) + "'\n";
    return text + "exit 1";
  }();
  std::string fitted = "Access denied by policy settings.";
  for (int i = 0; fitted.size() + 50 <= 800; ++i)
    fitted += "\nYour organization has disabled Copilot CLI line " + std::to_string(i);
  // Two bytes for each character, so counting bytes and counting characters give different cuts.
  // In the doubled text below, the prefix has 25 characters and 775 more make 800, which is 25 +
  // 1550 = 1575 bytes.
  std::string utf8_policy;
  for (int i = 0; i < 500; ++i) utf8_policy += "\u00e9";
  // The default value serves as the signed-out answer, without account, plan, method or detail.
  const AuthProbeResult out{};
  const std::vector<Case> cases = {
      {"claude",
       "claude",
       R"(echo '{"loggedIn":true,"authMethod":"claude.ai","email":"Ann@x.io","subscriptionType":"max"}'; exit 1)",
       {.verdict = AuthVerdict::SignedIn,
        .account = "Ann@x.io",
        .plan = "max",
        .auth_method = "subscription"}},
      {"claude",
       "claude",
       R"(echo '{"loggedIn":true,"apiProvider":"console"}')",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "api"}},
      {"claude",
       "claude",
       R"(echo '{"loggedIn":true,"authMethod":"oauth_token"}')",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "oauth_token"}},
      {"claude", "claude", R"(echo '{"loggedIn":false}'; exit 0)", out},
      {"claude",
       "claude",
       "exit 0",
       {.verdict = AuthVerdict::Undecidable,
        .detail = "claude probe parse error: EOF while parsing a value at line 1 column 0"}},
      {"codex",
       "codex",
       "echo 'Logged in using ChatGPT'",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}},
      {"codex",
       "codex",
       "echo 'Logged in using an API key' >&2",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "apiKey"}},
      {"codex", "codex", "echo 'Error: NOT LOGGED IN'; exit 1", out},
      {"codex",
       "codex",
       "exit 2",
       {.verdict = AuthVerdict::Undecidable,
        .detail = "codex login status non-zero exit (2) without a logout signal"}},
      {"gemini",
       "gemini",
       "echo 'Error: RESOURCE_EXHAUSTED' >&2; exit 1",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}},
      {"gemini", "gemini", "echo 'bad request' >&2; exit 1", out},
      {"copilot",
       "copilot",
       long_policy,
       {.verdict = AuthVerdict::NotEntitled, .detail = fitted + "..."}},
      // 500 characters in 1000 bytes: well inside the 800-character bound.
      {"copilot",
       "copilot",
       "echo 'Access denied by policy: " + utf8_policy + "'; exit 1",
       {.verdict = AuthVerdict::NotEntitled, .detail = "Access denied by policy: " + utf8_policy}},
      // One line too long to fit whole: its first 800 characters.
      {"copilot",
       "copilot",
       "echo 'Access denied by policy: " + utf8_policy + utf8_policy + "'; exit 1",
       {.verdict = AuthVerdict::NotEntitled,
        .detail =
            ("Access denied by policy: " + utf8_policy + utf8_policy).substr(0, 25 + 775 * 2) +
            "..."}},
      {"copilot",
       "copilot",
       "echo 'Access denied by policy. Not logged in.'; exit 1",
       {.verdict = AuthVerdict::NotEntitled, .detail = "Access denied by policy. Not logged in."}},
      {"copilot", "copilot", "echo 'HTTP 401 Unauthorized' >&2; exit 1", out},
      {"copilot",
       "copilot",
       "echo 'CAPIError: Rate limit exceeded' >&2; exit 1",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}},
      {"copilot",
       "copilot",
       "echo OK",
       {.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}},
      {"copilot",
       "copilot",
       "echo 'model busy' >&2; exit 3",
       {.verdict = AuthVerdict::Undecidable,
        .detail = "copilot probe non-zero exit (3) without a decisive auth signal"}},
      {"cursor",
       "cursor-agent",
       R"(printf '\033[1mCursor Agent\033[0m\n \033[32m✓ Logged in as Ann@X.io\033[0m\n')",
       {.verdict = AuthVerdict::SignedIn, .account = "ann@x.io", .auth_method = "subscription"}},
      {"cursor", "cursor-agent", "echo 'Not logged in'", out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + ": " + c.body.substr(0, 60));
    script(c.program, c.body);
    EXPECT_EQ(probe(c.agent, env_for(dir_ / "bin")), c.expected);
    fs::remove(dir_ / "bin" / c.program);
  }
}

TEST_F(SignInProbeTest, StoredSignInsAndProgramlessAgentsStartNothing) {
  // No program at all: an answer that needed one would be an io error.
  fs::create_directories(dir_ / "home" / ".gemini");
  // The file only has to be there: it holds an empty object and still counts as a sign-in.
  std::ofstream(dir_ / "home" / ".gemini" / "oauth_creds.json") << "{}";
  EXPECT_EQ(probe("gemini", env_for(dir_ / "bin")),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}));
  cursor_key_ = "key";
  EXPECT_EQ(probe("cursor", env_for(dir_ / "bin")),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "apiKey"}));
  EXPECT_EQ(probe("muse", env_for(dir_ / "bin")),
            (AuthProbeResult{.verdict = AuthVerdict::Undecidable,
                             .detail = "muse exposes no status command, so sign-in can only be "
                                       "proven by taking a turn"}));
  EXPECT_EQ(probe("droid", env_for(dir_ / "bin")).verdict, AuthVerdict::SignedOut);

  // Missing programs: an io error where a status command was expected,
  // signed-out for Gemini (whose stored sign-in is gone now).
  fs::remove(dir_ / "home" / ".gemini" / "oauth_creds.json");
  // Both stored sign-ins must be gone, or Gemini and Cursor would go on answering from them and
  // not show what a missing program gives.
  cursor_key_.reset();
  for (auto [agent, label] : {std::pair{"claude", "claude"},
                              {"codex", "codex"},
                              {"copilot", "copilot"},
                              {"cursor", "cursor"}}) {
    EXPECT_EQ(probe(agent, env_for(dir_ / "bin")).detail,
              std::string(label) + " probe io error: No such file or directory (os error 2)");
  }
  EXPECT_EQ(probe("gemini", env_for(dir_ / "bin")).verdict, AuthVerdict::SignedOut);
}

TEST_F(SignInProbeTest, AProgramThatHangsIsKilledAtTheLimit) {
  for (auto [agent, program] :
       {std::pair{"claude", "claude"}, {"gemini", "gemini"}, {"copilot", "copilot"}}) {
    // exec puts sleep in place of the shell, so a kill hits the sleeping process itself and leaves
    // no child that could keep the output open.
    script(program, "echo started; exec sleep 30");
    auto env = env_for(dir_ / "bin");
    env.limit = 300ms;
    env.copilot_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const AuthProbeResult result = probe(agent, env);
    // Well above the 300 ms limit, to leave room for a slow machine, and well below the 30 s
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (std::string_view(agent) == "gemini") {
      // Gemini reports a time-out as plain signed out, without a detail; the other two name it.
      EXPECT_EQ(result, AuthProbeResult{});
    } else {
      EXPECT_EQ(result.detail, std::string(agent) + " probe timed out");
    }
  }
}

// The real programs, in a sandbox that holds none of this machine's sign-ins.
class RealProgramProbeTest : public SignInProbeTest {
 protected:
  // The program's own folder goes first on PATH so that the search finds this very program. The
  // sandbox's variables, working folder and home then replace those meant for scripts; extra goes
  // in with the sandbox's variables.
  SignInProbeEnv real_env(const fs::path& program,
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
    SignInProbeEnv env = env_for(program.parent_path());
    auto command = sandbox_.command(program, {}, std::move(extra));
    env.env = command.env;
    env.cwd = command.cwd;
    env.home = sandbox_.home();
    env.limit = 30s;
    return env;
  }
  qb::test::AgentSandbox sandbox_;
  test::fake::FakeModelServer server_;
};

TEST_F(RealProgramProbeTest, ClaudeCodeReportsItsSignIn) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  EXPECT_EQ(probe("claude", real_env(claude)), AuthProbeResult{});
  EXPECT_EQ(probe("claude", real_env(claude, {{"ANTHROPIC_API_KEY", "sk-test"}})),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "api_key"}));
}

TEST_F(RealProgramProbeTest, CodexReportsItsSignIn) {
  QB_REQUIRE_AGENT_CLI(codex, "codex");
  EXPECT_EQ(probe("codex", real_env(codex)), AuthProbeResult{});
  // Signs in for real, with the key given on standard input. The probe after it gets no extra
  // variables, so its answer comes from what this login saved in the sandbox.
  auto login = sandbox_.command(codex, {"login", "--with-api-key"});
  auto saved = rt::test::run_within(
      rt_, process::run_to_completion(login, {.limit = 30s, .input = std::string("sk-test")}), 40s);
  ASSERT_TRUE(saved && saved->status.success()) << (saved ? saved->err : saved.error().message());
  EXPECT_EQ(probe("codex", real_env(codex)),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "apiKey"}));
}

TEST_F(RealProgramProbeTest, GeminiCliIsSignedInWhenItsAccountAnswers) {
  QB_REQUIRE_AGENT_CLI(gemini, "gemini");
  EXPECT_EQ(probe("gemini", real_env(gemini)), AuthProbeResult{});

  fs::create_directories(sandbox_.home() / ".gemini");
  std::ofstream(sandbox_.home() / ".gemini" / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  server_.set_fallback(test::fake::Reply::say("OK"));
  EXPECT_EQ(probe("gemini", real_env(gemini, {{"GEMINI_API_KEY", "test-key"},
                                              {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}})),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}));
  // back() on an empty list is undefined, so the test stops here if the program sent the server no
  // model request.
  ASSERT_FALSE(server_.model_requests().empty());
  EXPECT_NE(server_.model_requests().back().body.find("QUILLBARK_AUTH_PROBE"), std::string::npos);
}

TEST_F(RealProgramProbeTest, CopilotCliAnswersTheProbeWithoutRunningAnyTool) {
  QB_REQUIRE_AGENT_CLI(copilot, "copilot");
  EXPECT_EQ(probe("copilot", real_env(copilot)), AuthProbeResult{});

  // The model asks for a shell command; the probe allows no tool, so Copilot
  // refuses it by itself and the account still answers.
  const fs::path marker = sandbox_.work() / "created-by-probe.txt";
  server_.enqueue(test::fake::Reply::call(
      "bash", R"({"command":"touch created-by-probe.txt","description":"Create a file"})"));
  server_.set_fallback(test::fake::Reply::say("OK"));
  auto env = real_env(copilot, {{"COPILOT_OFFLINE", "true"},
                                {"COPILOT_AUTO_UPDATE", "false"},
                                {"COPILOT_HOME", (sandbox_.home() / ".copilot").string()},
                                {"COPILOT_PROVIDER_BASE_URL", server_.base_url() + "/v1"},
                                {"COPILOT_PROVIDER_API_KEY", "sk-fake"},
                                {"COPILOT_MODEL", "fake-model"}});
  EXPECT_EQ(probe("copilot", env),
            (AuthProbeResult{.verdict = AuthVerdict::SignedIn, .auth_method = "subscription"}));
  // The command names a relative path, which would have put the file in the work folder; its
  // absence shows that touch did not run there.
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_FALSE(server_.model_requests().empty());
  EXPECT_NE(server_.model_requests().front().body.find(kCopilotProbePrompt), std::string::npos);
}

TEST(AgentText, CapacityLinesAndEscapeSequences) {
  EXPECT_TRUE(is_capacity_limit_line("You have EXHAUSTED YOUR CAPACITY on this model"));
  EXPECT_TRUE(is_capacity_limit_line("429 Too Many Requests"));
  EXPECT_FALSE(is_capacity_limit_line("quota left: 3"));
  // Colour sequences go as a whole. A lone escape character goes but the x after it stays, and a
  // sequence cut off at the end goes too, which leaves "ok x".
  EXPECT_EQ(strip_ansi_sequences("\x1b[1;32mok\x1b[0m \x1b"
                                 "x\x1b["),
            "ok x");
}

}  // namespace
}  // namespace qb::agents
