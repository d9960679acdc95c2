/*
 * Runs the agent account commands through the command table: sign-in checks, account status,
 * logout and API key validation. Tests write small shell scripts into a temporary bin folder that
 * comes first on the search path, then issue commands with JSON arguments and compare the JSON
 * answers. Each script first appends its own command line to a shared runs file, so a test can
 * count launches or read the arguments back. The tests move the clock by hand, so the lifetime of
 * a sign-in result is checked without waiting. A script has to be written before the command that
 * launches it.
 */
#include "agents/agent_auth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "platform/credentials/credential_store.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The account commands through the real command table, with stand-in agent
// programs in a folder of our own and a private credential store.
class AgentAuthTest : public ::testing::Test {
 protected:
  // Builds the state from the inside out: folders, migrated database, program search, probe,
  // account state, and last the command table with its managed objects. The pool member already
  // exists when this runs, so the migration has to come before the first query, not before the
  // pool.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "etc");
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    registry_->install(db::kAppDbKey, pool_);

    // The test's own folder leads the path, so a script named claude is found before an installed
    // program of that name.
    const std::string path = (dir_ / "bin").string() + ":/usr/bin:/bin";
    cli_tools::ProgramSearch search{
        .env = [path](std::string_view name) -> std::optional<std::string> {
          // Only PATH is answered and every other name reads as unset, which keeps the variables
          // of the machine running the tests out of the search.
          if (name == "PATH") return path;
          return std::nullopt;
        },
        .etc_dir = dir_ / "etc",
        .managed_node_dir = std::nullopt};
    SignInProbeEnv probe_env{.search = search};
    // The probe carries an environment of its own, apart from options.env below. Both hold RUNS,
    // so a script can log its launch whichever of the two it is started with.
    probe_env.env = {{"RUNS", (dir_ / "runs").string()}};
    AgentAuthState::Options options;
    options.probe = [probe_env](std::string agent) {
      return probe_agent_sign_in(std::move(agent), probe_env);
    };
    // The time is read through an atomic because calls may ask for it from several threads at
    // once.
    options.now = [this] { return now_.load(); };
    options.search = search;
    options.env = {{"RUNS", (dir_ / "runs").string()}};
    auth_ = std::make_shared<AgentAuthState>(std::move(options));

    commands::register_agents_commands(table_);
    ASSERT_TRUE(shell_->managed.put(auth_));
    ASSERT_TRUE(shell_->managed.put(registry_));
  }
  // Writing a script again replaces the earlier one, which is how a test changes an agent's
  // behaviour midway. The stream is a temporary, so the file is flushed and closed before chmod
  // makes it executable.
  void script(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >> \"$RUNS\"\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  // Counts one line per launch. Before the first launch the file does not exist, the stream fails
  // to open and the result is 0. A script body that writes to RUNS itself adds lines, so the
  // number equals launches only when none does.
  int runs() {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  qb::test::Answer call(const std::string& name, const std::string& args) {
    return qb::test::call_command(table_, shell_, name, args);
  }
  // An empty result means the entry is absent. A failed read is not turned into that, because
  // value() demands success.
  std::optional<std::string> stored(std::string_view entry) {
    return platform::keychain_get(entry).value();
  }

  // Stays the first member: the credential store path and the pool path below are built from it,
  // and reverse destruction removes the folder last.
  qb::test::TempDir dir_;
  qb::test::ScopedEnv store_{"QUILLBARK_TEST_CREDENTIAL_STORE", (dir_ / "credentials.json").string()};
  rt::Runtime rt_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::atomic<AgentAuthState::Clock::time_point> now_{AgentAuthState::Clock::time_point{}};
  std::shared_ptr<AgentAuthState> auth_;
  cmd::CommandTable table_;
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
};

// The script sleeps 0.3 s so that the three calls overlap and have to share one probe; the single
// line in the runs file proves that they did.
TEST_F(AgentAuthTest, OneProbeServesEveryCallerForThirtySecondsAfterItFinished) {
  script("claude", R"(sleep 0.3; echo '{"loggedIn":true,"authMethod":"claude.ai"}')");
  std::vector<std::future<qb::test::Answer>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [this] {
      return call("agent_is_authenticated", R"({"agentId":"claude"})");
    }));
  for (auto& c : calls) EXPECT_EQ(c.get().json, "true");
  EXPECT_EQ(runs(), 1);

  now_ = now_.load() + 29s;
  EXPECT_EQ(call("agent_is_authenticated", R"({"agentId":"claude"})").json, "true");
  EXPECT_EQ(runs(), 1);
  // 29 s after the probe its result still answers; 29 + 1 = 30 s is already too old, so the
  // rewritten script runs and the count goes from 1 to 2.
  now_ = now_.load() + 1s;
  script("claude", R"(echo '{"loggedIn":false}')");
  EXPECT_EQ(call("agent_is_authenticated", R"({"agentId":"claude"})").json, "false");
  EXPECT_EQ(runs(), 2);

  qb::test::LogCapture logs;
  // The clock has not moved since the second run, so a plain call could still repeat its false.
  // The recheck has to launch the program regardless, giving run 3.
  script("claude", R"(echo '{"loggedIn":true}')");
  EXPECT_EQ(call("agent_auth_recheck", R"({"agentId":"claude"})").json, "true");
  EXPECT_EQ(runs(), 3);
  EXPECT_NE(logs.text().find("auth probe verdict"), std::string::npos);
}

// Being signed out is a successful answer of false, not an error. Only the undecidable and
// not-entitled verdicts become errors, and the latter puts a fixed prefix before its detail.
TEST_F(AgentAuthTest, VerdictsBecomeAnswersOrTheTextsTheFrontEndBranchesOn) {
  struct Case {
    AuthProbeResult probe;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{.verdict = AuthVerdict::SignedIn}, true, "true"},
      {{.verdict = AuthVerdict::SignedOut}, true, "false"},
      {{.verdict = AuthVerdict::Undecidable, .detail = "claude probe timed out"},
       false,
       "claude probe timed out"},
      {{.verdict = AuthVerdict::NotEntitled, .detail = "Access denied by policy."},
       false,
       "quillbark-auth-not-entitled: Access denied by policy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The agent passed is copilot while one detail speaks of claude: the expected error text comes
    // from the probe's detail, not from this argument.
    auto result = authenticated_result("copilot", c.probe);
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? (*result ? "true" : "false") : result.error().message(), c.answer);
  }
  // Through the command, an unusable program is the failure text.
  auto missing = call("agent_is_authenticated", R"({"agentId":"codex"})");
  EXPECT_FALSE(missing.ok);
  // A failed call still fills json, with the error text as a JSON string. The x delimiter is
  // needed because the text itself contains a closing parenthesis followed by a quote.
  EXPECT_EQ(missing.json, R"x("codex probe io error: No such file or directory (os error 2)")x");
}

// Starts with one usage row for claude and one for codex. Only the claude row may go when the
// account changes, so the count must fall from 2 to 1, not to 0.
TEST_F(AgentAuthTest, StatusShowsTheAccountAndAChangedClaudeAccountDropsItsUsageReadings) {
  ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
    return c.exec(
        "INSERT INTO usage_readings (account, window_key, used_pct, status, source, read_at) "
        "VALUES ('claude', 'five_hour', 10, 'ok', 'claude-rate-limit-event', "
        "CAST(strftime('%s', 'now') AS INTEGER) * 1000), "
        "('codex', 'primary', 10, 'ok', 'codex-app-server', 1)");
  }));
  auto count = [&] {
    return pool_
        .run_sync(
            [](db::Connection& c) { return c.query_int64("SELECT count(*) FROM usage_readings"); })
        .value()
        .value_or(-1);
  };
  script(
      "claude",
      R"(echo '{"loggedIn":true,"authMethod":"claude.ai","email":" Ann@X.io ","subscriptionType":"pro"}')");
  // The address comes back exactly as the program printed it, blanks and capitals included; only
  // the comparison between accounts ignores them.
  auto first = call("agent_auth_status", R"({"agentId":"claude"})");
  EXPECT_EQ(first.json, R"({"accountEmail":" Ann@X.io ","planTier":"pro","mode":"subscription"})");

  // The same account in another spelling is no change.
  now_ = now_.load() + 30s;
  script("claude", R"(echo '{"loggedIn":true,"email":"ann@x.io"}')");
  EXPECT_TRUE(call("agent_auth_status", R"({"agentId":"claude"})").ok);
  // A sign-in result serves for less than 30 s, so the clock moves that far before the rewritten
  // script has to be noticed.
  now_ = now_.load() + 30s;
  script("claude", R"(echo '{"loggedIn":true,"email":"bob@x.io"}')");
  EXPECT_TRUE(call("agent_auth_status", R"({"agentId":"claude"})").ok);
  // The rows may be removed after the command has answered, hence the polling for up to 10 s
  // instead of a single check.
  EXPECT_TRUE(qb::test::eventually([&] { return count() == 1; }, 10s));

  // A signed-out agent still answers its (empty) status.
  script("cursor-agent", "echo 'Not logged in'");
  EXPECT_EQ(call("agent_auth_status", R"({"agentId":"cursor"})").json,
            R"({"accountEmail":null,"planTier":null,"mode":null})");
}

// The stored key may go only after the program's logout has succeeded. With exit status 3 the
// command fails and sk-old stays; with 0 the entry is removed.
TEST_F(AgentAuthTest, SignOutRunsTheProgramsOwnLogoutThenForgetsTheStoredKey) {
  ASSERT_TRUE(platform::keychain_set_verified("agent-claude", "sk-old"));
  script("claude", "exit 3");
  EXPECT_EQ(call("agent_force_logout", R"({"agentId":"claude"})").json,
            R"("claude auth logout exited with status 3")");
  EXPECT_EQ(stored("agent-claude"), "sk-old");

  script("claude", "exit 0");
  EXPECT_TRUE(call("agent_force_logout", R"({"agentId":"claude"})").ok);
  EXPECT_EQ(stored("agent-claude"), std::nullopt);
  std::ifstream runs(dir_ / "runs");
  std::stringstream text;
  text << runs.rdbuf();
  EXPECT_NE(text.str().find("claude auth logout"), std::string::npos);

  script("codex", "exit 1");
  EXPECT_EQ(call("agent_force_logout", R"({"agentId":"codex"})").json,
            R"("codex logout exited with status 1")");
  // No gemini script is written here, yet the sign-out succeeds and drops the stored key.
  ASSERT_TRUE(platform::keychain_set_verified("agent-gemini", "g"));
  EXPECT_TRUE(call("agent_force_logout", R"({"agentId":"gemini"})").ok);
  EXPECT_EQ(stored("agent-gemini"), std::nullopt);
  EXPECT_EQ(call("agent_force_logout", R"({"agentId":"cursor"})").json,
            R"("agent 'cursor' is not wired")");

  ASSERT_TRUE(platform::keychain_set_verified("agent-claude", "sk"));
  // The answer is null whether or not there was a key to remove; the repeated call below finds
  // none.
  EXPECT_EQ(call("agent_logout", R"({"agentId":"claude"})").json, "null");
  EXPECT_EQ(stored("agent-claude"), std::nullopt);
  EXPECT_EQ(call("agent_logout", R"({"agentId":"claude"})").json, "null");
}

// The script's last command is the comparison, so its exit status decides: 0 for sk-good, which is
// answered with true and stored.
TEST_F(AgentAuthTest, AKeyIsStoredOnlyWhenClaudeAcceptsIt) {
  EXPECT_EQ(call("agent_validate_api_key", R"({"agentId":"codex","apiKey":"k"})").json,
            R"("Phase 1: only Claude API key validation is wired")");

  // The key reaches the program in its environment, never on its command line.
  script("claude",
         R"(echo "key=$ANTHROPIC_API_KEY" >> "$RUNS"; [ "$ANTHROPIC_API_KEY" = sk-good ])");
  EXPECT_EQ(call("agent_validate_api_key", R"({"agentId":"claude","apiKey":"sk-good"})").json,
            "true");
  EXPECT_EQ(stored("agent-claude"), "sk-good");
  std::ifstream runs(dir_ / "runs");
  std::stringstream text;
  text << runs.rdbuf();
  // The key must follow on a line of its own, after the logged arguments have ended. The space
  // before the line break stays because $* also joins an empty last argument.
  EXPECT_NE(text.str().find("claude --print quillbark ping --setting-sources \nkey=sk-good"),
            std::string::npos)
      << text.str();

  // Removes the accepted key first; otherwise the check for an absent entry below could not tell a
  // rejected key from a leftover one.
  ASSERT_TRUE(platform::keychain_delete("agent-claude"));
  script("claude", "echo 'Invalid API key' >&2; exit 1");
  EXPECT_EQ(call("agent_validate_api_key", R"({"agentId":"claude","apiKey":"sk-bad"})").json,
            "false");
  EXPECT_EQ(stored("agent-claude"), std::nullopt);
  // The exit status is 1 as before, but the error output does not speak of a bad key. The outcome
  // is therefore a failure carrying that output, not the answer false.
  script("claude", "echo 'network unreachable' >&2; exit 1");
  EXPECT_EQ(call("agent_validate_api_key", R"({"agentId":"claude","apiKey":"sk-x"})").json,
            R"("claude validation exited exit code: 1: network unreachable\n")");
}

}  // namespace
}  // namespace qb::agents
