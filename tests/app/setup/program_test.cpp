// The real program under a private X server: a first start opens its window
// and its database, a second start hands its link over and ends at once.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/guard.h"
#include "support/eventually.h"
#include "support/http_receiver.h"
#include "support/program.h"
#include "support/time_scale.h"
#include "support/xvfb_display.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Instance {
 public:
  Instance(const ProgramEnv& env, std::vector<std::string> args,
           const std::vector<std::string>& extra_env = {}) {
    const std::string program = quillbark_program().string();
    std::vector<std::string> env_text = {
        "HOME=" + (env.root() / "home").string(),
        "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "QUILLBARK_LOCAL_DATA_OVERRIDE=" + (env.root() / "local").string(),
        "QUILLBARK_TEST_NO_DIALOG=1",
        "QUILLBARK_TEST_NO_ORPHAN_SWEEP=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        // The test display has no accessibility bus, as for every window test.
        "NO_AT_BRIDGE=1",
        "DISPLAY=" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""),
        "PATH=/usr/bin:/bin",
    };
    // An extra setting replaces the default of the same name.
    for (const auto& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
      env_text.push_back(extra);
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Instance() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it ended within `limit` (-1 when a signal ended it).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }
  int signal() const { return signal_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int signal_ = 0;
};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr std::string_view kPageLoaded = "the main window finished loading its page";
constexpr std::string_view kPageSpoke = "the page's first bridge message arrived";

using test::eventually;

TEST(ProgramWithWindow, ASecondStartHandsItsLinkToTheRunningInstanceAndEnds) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
  XvfbDisplay display;
  const std::string problem = display.start();
  if (!problem.empty()) GTEST_SKIP() << problem;
  if (!fs::exists(quillbark_program())) GTEST_SKIP() << "the program is not built";

  ProgramEnv env;
  Instance first(env, {});
  ASSERT_TRUE(eventually([&] { return fs::exists(env.run_dir() / "quillbark.sock"); }, 30s))
      << env.log_text();
  ASSERT_TRUE(eventually(
      [&] { return env.log_text().find("owned quillbark.db pool installed") != std::string::npos; },
      30s))
      << env.log_text();
  EXPECT_NE(env.log_text().find("max_connections=64"), std::string::npos) << env.log_text();
  // The web view's own data and cache folders are private, as all of ours.
  for (const fs::path& web :
       {env.root() / "data" / "quillbark", env.root() / "home" / ".cache" / "quillbark"}) {
    ASSERT_TRUE(fs::is_directory(web)) << web;
    EXPECT_EQ(fs::status(web).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << web;
  }
  {
    // The database the program opened keeps its write-ahead log.
    auto db = db::open_read_only(env.db_file());
    ASSERT_TRUE(db) << db.error().message();
    auto stmt = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0), "wal");
  }

  const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123";
  const auto started = std::chrono::steady_clock::now();
  Instance second(env, {"quillbark://nowhere/x?token=" + secret});
  EXPECT_EQ(second.wait(scaled(5s)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(2s));

  ASSERT_TRUE(eventually(
      [&] { return env.log_text().find("deep link callback failed") != std::string::npos; }, 10s))
      << env.log_text();
  const std::string log = env.log_text();
  EXPECT_NE(log.find("deep-link delivered to existing instance"), std::string::npos);
  EXPECT_NE(log.find("unknown deep-link host: nowhere"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << "the link's secret reached the log";
  EXPECT_FALSE(first.wait(0ms)) << "the running instance keeps running";
}

TEST(ProgramWithWindow, AFatalSignalAfterThePageLoadedEndsTheProgramAndTheNextStartOpensAWindow) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
  XvfbDisplay display;
  const std::string problem = display.start();
  if (!problem.empty()) GTEST_SKIP() << problem;
  if (!fs::exists(quillbark_program())) GTEST_SKIP() << "the program is not built";

  ProgramEnv env;
  Instance first(env, {});
  ASSERT_TRUE(eventually([&] { return occurrences(env.log_text(), kPageSpoke) == 1; }, 30s))
      << env.log_text();
  // The page's message brought up the script engine in this process, and with
  // it the engine's own fault handlers, installed after ours.
  ASSERT_EQ(kill(first.pid(), SIGSEGV), 0);
  ASSERT_TRUE(first.wait(scaled(2s))) << "the program did not end after a fatal signal";
  EXPECT_EQ(first.signal(), SIGSEGV);
  EXPECT_NE(read_file(env.logs_dir() / "backend-panic.log")
                .find("] panicked at an unknown location:\nfatal signal SIGSEGV"),
            std::string::npos);

  Instance next(env, {});
  EXPECT_TRUE(eventually([&] { return occurrences(env.log_text(), kPageSpoke) == 2; }, 30s))
      << env.log_text();
  EXPECT_FALSE(next.wait(0ms)) << "the next start runs its own window";
}

TEST(ProgramWithWindow, AStopAskedFromOutsideEndsInOrderAndRemovesTheConnectHandoff) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
  XvfbDisplay display;
  const std::string problem = display.start();
  if (!problem.empty()) GTEST_SKIP() << problem;
  if (!fs::exists(quillbark_program())) GTEST_SKIP() << "the program is not built";

  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ProgramEnv env;
    // The handoff is written only under the user's own folders.
    Instance studio(env, {}, {"HOME=" + env.root().string()});
    const fs::path handoff = env.run_dir() / "cli-connect.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(handoff); }, 30s)) << env.log_text();
    ASSERT_EQ(kill(studio.pid(), sig), 0);
    EXPECT_EQ(studio.wait(scaled(20s)), 0) << strsignal(sig) << ": signal " << studio.signal();
    // Left behind, the file would hand the next listener on its port the secret.
    EXPECT_FALSE(fs::exists(handoff)) << strsignal(sig);
  }
}

TEST(ProgramWithWindow, SecretsInLinksArgumentsAndErrorsReachNoFileAndNoReport) {
  if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
  XvfbDisplay display;
  const std::string problem = display.start();
  if (!problem.empty()) GTEST_SKIP() << problem;
  if (!fs::exists(quillbark_program())) GTEST_SKIP() << "the program is not built";

  HttpReceiver receiver;
  const std::vector<std::string> reporting = {
      "QUILLBARK_TELEMETRY_CONSENT=1",
      "SENTRY_DSN=http://publickey@127.0.0.1:" + std::to_string(receiver.port()) + "/42"};
  ProgramEnv env;
  Instance first(env, {}, reporting);
  ASSERT_TRUE(eventually([&] { return occurrences(env.log_text(), kPageSpoke) == 1; }, 30s))
      << env.log_text();

  const std::vector<std::string> secrets = {
      "Zq8VxT3mPlainTok3nValue",                                           // a plain token
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",                          // an AWS secret key
      "eyJhbGciOiJIUzI1NiJ9.CanaryBearerPayload",                          // a bearer token
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",  // a hex token
      "ya29.CanaryAccessToken0123456789",                                  // a fragment token
      "sk-live-canary-argument-7777",                                      // a plain argument
  };
  Instance second(
      env,
      {"quillbark://auth-callback?token=" + secrets[0],
       "quillbark://integration-connected?aws_secret_access_key=" + secrets[1],
       "quillbark://nowhere/cb?auth=Bearer%20" + secrets[2],
       "quillbark://elsewhere?sig=" + secrets[3],
       "quillbark://auth-callback#access_token=" + secrets[4], "--api-key=" + secrets[5]},
      reporting);
  EXPECT_EQ(second.wait(scaled(10s)), 0);
  ASSERT_TRUE(eventually(
      [&] { return occurrences(env.log_text(), "deep link callback failed") == 5; }, 10s))
      << env.log_text();
  ASSERT_TRUE(eventually([&] { return !receiver.requests().empty(); }, 10s))
      << "no error report arrived";

  for (const auto& entry : fs::recursive_directory_iterator(env.root())) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    const std::string text = read_file(entry.path());
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
  }
  for (const auto& request : receiver.requests())
    for (const auto& secret : secrets)
      EXPECT_EQ(request.find(secret), std::string::npos) << secret << " in a report";
}

}  // namespace
}  // namespace qb::test
