#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "play/dev_server/dev_server.h"
#include "play/terminal/terminal.h"
#include "projects/design_seed.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qb::play::vite_play_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::pair<std::string, boost::json::object>> decode(const std::vector<std::string>& m) {
  std::vector<std::pair<std::string, boost::json::object>> out;
  for (const std::string& text : m) {
    auto v = json::parse(text);
    if (v && v->is_object())
      out.emplace_back(std::string(v->as_object().at("type").as_string()),
                       v->as_object().at("data").as_object());
  }
  return out;
}

// A GET of the target; the status line and the body.
std::pair<std::string, std::string> fetch(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"refused", ""};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  return {answer.substr(0, answer.find("\r\n")),
          head_end == std::string::npos ? "" : answer.substr(head_end + 4)};
}

// The lock the tests install from pins what a new project's manifest asks for.
TEST(VitePlay, ThePinnedManifestIsTheOneANewProjectGets) {
  std::ifstream in(fs::path(QB_SOURCE_DIR) / "scripts/web-starter/package.json", std::ios::binary);
  const std::string pinned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(projects::web_starter_files()[0].relative_path, "package.json");
  EXPECT_EQ(projects::web_starter_files()[0].content, pinned);
}

// The web starter a new project gets, installed from the cache the test
// command fills and served by its real Vite, as Play does it.
TEST(VitePlay, TheStarterIsInstalledServedAndReportsACompileErrorAndItsFix) {
  const auto cache = env::get("QUILLBARK_WEB_STARTER_CACHE");
  if (!cache || cache->empty())
    GTEST_SKIP() << "QUILLBARK_WEB_STARTER_CACHE is not set (scripts/install-web-starter.sh fills it)";
  test::TempDir project;
  ASSERT_TRUE(projects::seed_web_starter(project.path()));
  fs::copy_file(fs::path(QB_SOURCE_DIR) / "scripts/web-starter/package-lock.json",
                project / "package-lock.json");
  test::ScopedEnv npm_cache("npm_config_cache", *cache);
  test::ScopedEnv offline("npm_config_offline", "true");
  rt::Runtime runtime(2);
  auto servers = std::make_shared<DevServerState>();
  auto shell = std::make_shared<test::ChannelShell>();
  ASSERT_TRUE(shell->managed.put(servers));
  cmd::CommandTable table;
  commands::register_dev_server_commands(table);
  const std::string start_args = R"({"payload":{"projectPath":")" + project.path().string() +
                                 R"(","framework":"vite","installFirst":true},"events":"__CHANNEL__:)";
  const test::Answer started = test::call_command(table, shell, "dev_server_start", start_args + "1\"}", 300s);
  ASSERT_TRUE(started.ok) << started.json;
  const auto has = [&](std::uint64_t channel, const std::string& type, std::size_t count = 1) {
    return shell->wait_for(
        channel,
        [&](const auto& m) {
          std::size_t n = 0;
          for (const auto& [t, d] : decode(m)) n += t == type;
          return n >= count;
        },
        60s);
  };
  ASSERT_TRUE(has(1, "portReady"));
  std::uint16_t port = 0;
  for (const auto& [t, d] : decode(shell->messages(1)))
    if (t == "portReady") port = static_cast<std::uint16_t>(d.at("port").to_number<int>());
  const auto [status, page] = fetch(port, "/");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string::npos) << page;
  ASSERT_TRUE(has(1, "compileProgress"));

  // A broken component is an error once the page asks for it; its fix is a rebuild.
  const fs::path app = project / "src/App.tsx";
  std::string source;
  {
    std::ifstream in(app);
    source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  (void)fetch(port, "/src/App.tsx");
  std::ofstream(app) << "export default function App() { return <div>oops</div ; }\n";
  // Vite sees the change on its own time: ask until it answers with the error.
  for (int i = 0; i < 100; ++i) {
    if (fetch(port, "/src/App.tsx").first.starts_with("HTTP/1.1 500")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(has(1, "compileError"));
  std::size_t progress_before = 0;
  for (const auto& [t, d] : decode(shell->messages(1))) progress_before += t == "compileProgress";
  std::ofstream(app) << source;
  for (int i = 0; i < 100; ++i) {
    if (fetch(port, "/src/App.tsx").first == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(has(1, "compileProgress", progress_before + 1));

  // A second Play while it runs reuses the server and starts nothing.
  const test::Answer again = test::call_command(table, shell, "dev_server_start", start_args + "2\"}", 60s);
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, started.json);
  EXPECT_EQ(servers->size(), 1u);

  // Stop leaves no process of its group.
  pid_t pgid = 0;
  for (const auto& [t, d] : decode(shell->messages(1)))
    if (t == "started") pgid = ::getpgid(static_cast<pid_t>(d.at("pid").to_number<std::int64_t>()));
  ASSERT_GT(pgid, 0);
  std::string id(json::parse(started.json)->as_string());
  ASSERT_TRUE(test::call_command(table, shell, "dev_server_stop", R"({"serverId":")" + id + "\"}").ok);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process::count_group_processes(pgid) == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);

  // The same game from the user's own terminal: `npm run dev` typed there serves it too.
  ASSERT_TRUE(shell->managed.put(std::make_shared<TerminalMgr>()));
  commands::register_terminal_commands(table);
  const test::Answer terminal = test::call_command(
      table, shell, "terminal_spawn",
      R"({"args":{"projectId":"p1","shellPath":"bash","cwd":")" + project.path().string() +
          R"(","cols":120,"rows":30},"events":"__CHANNEL__:3"})");
  ASSERT_TRUE(terminal.ok) << terminal.json;
  const std::string terminal_id(
      json::parse(terminal.json)->as_object().at("terminalId").as_string());
  const auto typed = [&](const std::string& text) {
    std::string bytes;
    for (const char c : text)
      bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    return test::call_command(table, shell, "terminal_write",
                              R"({"terminalId":")" + terminal_id + R"(","data":[)" + bytes + "]}");
  };
  const auto output = [](const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages) {
      auto v = json::parse(m);
      if (!v || v->as_object().at("event").as_string() != "data") continue;
      for (const auto& b : v->as_object().at("data").as_object().at("data").as_array())
        out.push_back(static_cast<char>(b.to_number<int>()));
    }
    return out;
  };
  ASSERT_TRUE(typed("NO_COLOR=1 npm run dev\n").ok);
  const std::regex local(R"(Local:\s+http://localhost:(\d+))");
  std::smatch found;
  ASSERT_TRUE(shell->wait_for(
      3,
      [&](const auto& messages) {
        const std::string out = output(messages);
        return std::regex_search(out, local);
      },
      60s))
      << output(shell->messages(3));
  const std::string out = output(shell->messages(3));
  ASSERT_TRUE(std::regex_search(out, found, local));
  const auto terminal_port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
  const auto [terminal_status, terminal_page] = fetch(terminal_port, "/");
  EXPECT_EQ(terminal_status, "HTTP/1.1 200 OK");
  EXPECT_NE(terminal_page.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_TRUE(test::call_command(table, shell, "terminal_kill",
                                 R"({"terminalId":")" + terminal_id + R"("})").ok);
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = fetch(terminal_port, "/").first == "refused";
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace qb::play::vite_play_tests
