#include "play/terminal/terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "play/terminal/terminal_history.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::play {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one terminal's channel carried, decoded.
struct Stream {
  std::vector<std::string> kinds;
  std::string output;
  std::size_t largest = 0;
  std::size_t smallest = SIZE_MAX;
  std::string error;
};

Stream decode(const std::vector<std::string>& messages) {
  Stream s;
  for (const std::string& m : messages) {
    auto v = json::parse(m);
    if (!v || !v->is_object()) continue;
    const auto& o = v->as_object();
    s.kinds.emplace_back(o.at("event").as_string());
    const auto& data = o.at("data").as_object();
    if (s.kinds.back() == "data") {
      const auto& bytes = data.at("data").as_array();
      s.largest = std::max(s.largest, bytes.size());
      s.smallest = std::min(s.smallest, bytes.size());
      for (const auto& b : bytes) s.output.push_back(static_cast<char>(b.to_number<int>()));
    } else if (s.kinds.back() == "error") {
      s.error = std::string(data.at("message").as_string());
    }
  }
  return s;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(data_ / "quillbark.db"));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(std::make_shared<TerminalMgr>()));
    commands::register_terminal_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  std::string spawn(std::uint64_t channel, const std::string& shell = "bash") {
    const test::Answer a = call("terminal_spawn", R"({"args":{"projectId":"p1","shellPath":")" +
                                                      shell + R"(","cwd":")" + work_.path().string() +
                                                      R"(","cols":80,"rows":24,"x":1},"events":"__CHANNEL__:)" +
                                                      std::to_string(channel) + R"("})");
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::parse(a.json);
    return v && v->is_object() ? std::string(v->as_object().at("terminalId").as_string()) : "";
  }
  void type(const std::string& id, const std::string& text) {
    std::string bytes;
    for (const char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    const test::Answer a =
        call("terminal_write", R"({"terminalId":")" + id + R"(","data":[)" + bytes + "]}");
    EXPECT_TRUE(a.ok) << a.json;
  }
  // Waits for the channel's output to hold `needle`, or its end.
  bool wait_output(std::uint64_t channel, const std::string& needle) {
    return shell_->wait_for(
        channel, [&](const auto& m) { return decode(m).output.find(needle) != std::string::npos; },
        20s);
  }
  bool wait_exited(std::uint64_t channel) {
    return shell_->wait_for(
        channel, [](const auto& m) { return !m.empty() && decode(m).kinds.back() == "exited"; }, 20s);
  }

  test::TempDir data_;
  test::TempDir work_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = data_ / "quillbark.db", .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::ChannelShell> shell_ = std::make_shared<test::ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(TerminalTest, AShellOnARealTerminalTakesInputResizesAndEnds) {
  const std::string id = spawn(1);
  ASSERT_FALSE(id.empty());
  type(id, "stty size\n");
  EXPECT_TRUE(wait_output(1, "24 80"));
  ASSERT_TRUE(call("terminal_resize", R"({"terminalId":")" + id + R"(","cols":100,"rows":30})").ok);
  type(id, "stty size; echo $TERM\n");
  EXPECT_TRUE(wait_output(1, "30 100\r\nxterm-256color"));
  // Far more than one read: each event carries at most one read's bytes.
  type(id, "head -c 20000 /dev/zero | tr '\\0' y; echo; echo DONE-$((6*7))\n");
  EXPECT_TRUE(wait_output(1, "DONE-42"));
  type(id, "exit\n");
  ASSERT_TRUE(wait_exited(1));

  const Stream s = decode(shell_->messages(1));
  EXPECT_EQ(s.kinds.front(), "started");
  EXPECT_EQ(std::count(s.kinds.begin(), s.kinds.end(), "exited"), 1);
  EXPECT_EQ(std::count(s.kinds.begin(), s.kinds.end(), "error"), 0);
  EXPECT_GE(std::count(s.kinds.begin(), s.kinds.end(), "data"), 3);
  EXPECT_LE(s.largest, kTerminalReadBytes);
  EXPECT_GE(s.smallest, 1u);
  EXPECT_GE(std::count(s.output.begin(), s.output.end(), 'y'), 20000);
  EXPECT_EQ(shell_->messages(1).back(), R"({"event":"exited","data":{"code":null}})");
  const auto started = json::parse(shell_->messages(1).front())->as_object().at("data").as_object();
  EXPECT_EQ(started.at("terminalId").as_string(), id);
  EXPECT_GT(started.at("pid").to_number<std::int64_t>(), 0);
  // Ended, but listed until killed.
  EXPECT_TRUE(call("terminal_resize", R"({"terminalId":")" + id + R"(","cols":90,"rows":20})").ok);
  EXPECT_TRUE(call("terminal_kill", R"({"terminalId":")" + id + R"("})").ok);
}

// A job the shell put in the background holds the terminal too: killing the
// terminal ends it, even one that ignores the hang-up, and only then does the
// output end.
TEST_F(TerminalTest, KillEndsTheJobsStartedInTheTerminal) {
  const std::string id = spawn(2);
  // A job deaf to the terminal's hang-up; printed so that the typed line,
  // which the terminal echoes, does not match.
  type(id, "(trap '' HUP; exec sleep 100) & printf 'J%sB=%s\\n' O $!\n");
  ASSERT_TRUE(wait_output(2, "JOB="));
  ASSERT_TRUE(shell_->wait_for(
      2, [](const auto& m) { return decode(m).output.find('\n', decode(m).output.find("JOB=")) != std::string::npos; },
      20s));
  const std::string out = decode(shell_->messages(2)).output;
  const auto at = out.find("JOB=") + 4;
  const std::string job = out.substr(at, out.find_first_not_of("0123456789", at) - at);
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(fs::exists("/proc/" + job));
  EXPECT_TRUE(call("terminal_kill", R"({"terminalId":")" + id + R"("})").ok);
  ASSERT_TRUE(wait_exited(2));
  std::ifstream stat("/proc/" + job + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    EXPECT_EQ(line[line.rfind(')') + 2], 'Z') << line;
  }
  EXPECT_EQ(call("terminal_write", R"({"terminalId":")" + id + R"(","data":[10]})").json,
            R"("unknown terminal_id: )" + id + R"(")");
}

TEST_F(TerminalTest, RefusalsNameWhatFailed) {
  struct Case {
    const char* name;
    const char* command;
    std::string args;
    std::string reply_start;
  };
  const std::vector<Case> cases = {
      {"write to an unknown id", "terminal_write", R"({"terminalId":"t9","data":[1]})",
       R"("unknown terminal_id: t9")"},
      {"resize an unknown id", "terminal_resize", R"({"terminalId":"t9","cols":1,"rows":1})",
       R"("unknown terminal_id: t9")"},
      {"bytes as a string", "terminal_write", R"({"terminalId":"t9","data":"ls"})", R"("invalid args)"},
      {"no cwd", "terminal_spawn",
       R"({"args":{"projectId":"p","cols":80,"rows":24},"events":"__CHANNEL__:3"})", R"("invalid args)"},
      {"a folder that is not there", "terminal_spawn",
       R"({"args":{"projectId":"p","shellPath":"sh","cwd":"/nowhere/at/all","cols":80,"rows":24},"events":"__CHANNEL__:3"})",
       R"("spawn shell sh: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.json.starts_with(c.reply_start)) << a.json;
  }
  EXPECT_TRUE(shell_->messages(3).empty());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("terminal_kill", R"({"terminalId":"t9"})").json, "null");
}

TEST(TerminalShell, OnlyListedShellsOfTheAllowListAreStarted) {
  test::TempDir dir;
  const fs::path shells = dir / "shells";
  std::ofstream(shells) << "# comment\n/bin/bash\n/bin/sh\n/usr/bin/zsh-not-installed\n";
  const ShellChoice login = choose_shell(std::nullopt, shells);
  struct Case {
    std::optional<std::string> asked;
    std::string name;
    fs::path program;
  };
  const std::vector<Case> cases = {
      {"BASH", "BASH", "/bin/bash"},
      {"sh", "sh", "/bin/sh"},
      {"zsh", login.name, login.program},
      {"/bin/bash", login.name, login.program},
      {"", login.name, login.program},
      {"python3", login.name, login.program},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.value_or("none"));
    const ShellChoice got = choose_shell(c.asked, shells);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.program, c.program);
  }
  EXPECT_TRUE(login.program == "/bin/bash" || login.program == "/bin/sh") << login.program;
}

TEST(TerminalHistory, TimesCarryOnlyTheFractionTheyHave) {
  using namespace std::chrono;
  const sys_seconds minute = sys_days{2026y / December / 19} + 20h + 41min;
  EXPECT_EQ(history_time_text(minute), "2026-12-19T20:41:00+00:00");
  EXPECT_EQ(history_time_text(minute + 1500ms), "2026-12-19T20:41:01.500+00:00");
  EXPECT_EQ(history_time_text(minute + 1s + 250us), "2026-12-19T20:41:01.000250+00:00");
  EXPECT_EQ(history_time_text(minute + 7ns), "2026-12-19T20:41:00.000000007+00:00");
}

TEST_F(TerminalTest, HistoryIsWrittenOnlyWhileTheUserAllowsIt) {
  const fs::path folder = data_ / "Quillbark" / "terminal-history";
  const auto append = [&](const std::string& project, const std::string& line) {
    std::string args = R"({"projectId":")" + project + R"(","line":)";
    json::Writer(args).string(line);
    return call("terminal_history_append", args + "}");
  };
  EXPECT_EQ(append("p1", "ls").json, "null");
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
    return c.exec("INSERT INTO user_preferences (terminal_history_enabled) VALUES (1)");
  }));
  EXPECT_EQ(append("p1", "a").json, "null");
  EXPECT_EQ(append("p1", "export KEY=sk-ant-api03-" + std::string(40, 'Q')).json, "null");
  EXPECT_EQ(append("p1", "").json, "null");
  for (const std::string bad : {"..", "a/b", "c:d"}) {
    const test::Answer refused = append(bad, "x");
    EXPECT_FALSE(refused.ok) << bad;
  }
  std::ifstream in(folder / "p1.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("+00:00\ta")) << lines[0];
  EXPECT_EQ(lines[1].find("QQQQ"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("+00:00\t")) << lines[2];
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "p1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qb::play
