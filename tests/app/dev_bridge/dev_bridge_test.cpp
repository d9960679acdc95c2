// The real program under a private X server with its development bridge on:
// the bridge admits only the holder of its token from its own origin; the
// front end runs in Chromium against the real back end (screenshots of each
// screen go to <build>/tests/screenshots), and chats with the real Claude Code
// against a fake model server; and the real window's library lists a project
// made in an earlier run.

#if defined(QB_DEV_BRIDGE)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dev_bridge/dev_bridge.h"
#include "support/agent_cli.h"
#include "support/eventually.h"
#include "support/fake_models/fake_model_server.h"
#include "support/program.h"
#include "support/xvfb_display.h"
#include "util/rt/runtime.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The program with its window on the test's display and the bridge on.
class BridgedProgram {
 public:
  explicit BridgedProgram(const ProgramEnv& env, std::vector<std::string> extra_env = {})
      : url_file_(env.root() / "bridge-url") {
    const std::string program = quillbark_program().string();
    std::vector<std::string> env_text = {
        "HOME=" + (env.root() / "home").string(),
        "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "QUILLBARK_LOCAL_DATA_OVERRIDE=" + (env.root() / "local").string(),
        "QUILLBARK_TEST_NO_DIALOG=1",
        "QUILLBARK_TEST_NO_ORPHAN_SWEEP=1",
        "QUILLBARK_DEV_BRIDGE=1",
        "QUILLBARK_DEV_BRIDGE_URL_FILE=" + url_file_.string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "DISPLAY=" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""),
        "PATH=/usr/bin:/bin",
    };
    for (auto& entry : extra_env) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
      env_text.push_back(std::move(entry));
    }
    fs::remove(url_file_);
    std::vector<std::string> args = {program};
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
  ~BridgedProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The bridge's URL once it is listening; "" when it never did.
  std::string url() const {
    std::string url;
    eventually(
        [&] {
          url = read_file(url_file_);
          return url.ends_with('\n');
        },
        30s);
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  }

 private:
  fs::path url_file_;
  pid_t pid_ = -1;
};

struct Answer {
  int status = 0;
  std::string set_cookie;
  std::string body;
};

// One HTTP request to the bridge on 127.0.0.1:<port>.
Answer get(unsigned short port, const std::string& target,
           const std::vector<std::pair<http::field, std::string>>& headers) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [field, value] : headers) request.set(field, value);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()), std::string(response[http::field::set_cookie]),
          response.body()};
}

unsigned short port_of(const std::string& url) {
  const auto colon = url.find(':', std::string("http://").size());
  return static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
}

std::string token_of(const std::string& url) {
  return url.substr(url.find("token=") + 6);
}

fs::path node_program() {
  const fs::path pinned = fs::path(QB_SOURCE_DIR) / "third_party/node/bin/node";
  return fs::exists(pinned) ? pinned : fs::path("/usr/bin/node");
}

// Runs the browser script; its one line of JSON, or null when it printed none.
boost::json::value browse(const std::vector<std::string>& args, std::string* raw = nullptr,
                          int limit_seconds = 40) {
  std::string command =
      "timeout " + std::to_string(limit_seconds) + " '" + node_program().string() + "' '" +
      (fs::path(QB_SOURCE_DIR) / "tests/app/dev_bridge/browser.mjs").string() + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    ::pclose(pipe);
  }
  if (raw) *raw = out;
  const auto start = out.rfind("\n{");
  boost::system::error_code ec;
  auto value = boost::json::parse(start == std::string::npos ? out : out.substr(start + 1), ec);
  return ec ? boost::json::value() : value;
}

const fs::path kFrontend = fs::path(QB_SOURCE_DIR) / "frontend";

class DevBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
    const std::string problem = display_.start();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(fs::exists(quillbark_program())) << "the program is not built";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"))
        << "Chromium is not installed; scripts/install-deps.sh installs it";
  }

  XvfbDisplay display_;
};

TEST_F(DevBridgeTest, AdmitsOnlyTheTokenHolderFromItsOwnOrigin) {
  ProgramEnv env;
  BridgedProgram program(env);
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const unsigned short port = port_of(url);
  const std::string token = token_of(url);
  const std::string cookie = "quillbark_dev=" + token;
  EXPECT_EQ(env.log_text().find(token), std::string::npos) << "the token reached the log";

  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<http::field, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "/", {}, 403},
      {"a wrong token", "/?token=0123", {}, 403},
      {"the token", "/?token=" + token, {}, 303},
      {"the cookie", "/", {{http::field::cookie, cookie}}, 200},
      {"another host name",
       "/",
       {{http::field::cookie, cookie}, {http::field::host, "evil.example:" + std::to_string(port)}},
       403},
      {"a socket from another origin",
       "/__quillbark_dev/ws",
       {{http::field::cookie, cookie},
        {http::field::connection, "Upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_version, "13"},
        {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
        {http::field::origin, "http://evil.example"}},
       403},
      {"the page's script without the cookie", "/__quillbark_dev/ipc.js", {}, 403},
  };
  for (const auto& c : cases) {
    const Answer answer = get(port, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    if (c.status == 303) {
      EXPECT_NE(answer.set_cookie.find(cookie + "; Path=/; HttpOnly; SameSite=Strict"),
                std::string::npos)
          << answer.set_cookie;
    }
  }
  const Answer page = get(port, "/", {{http::field::cookie, cookie}});
  EXPECT_NE(page.body.find("<script src=\"/__quillbark_dev/ipc.js\"></script>"), std::string::npos)
      << page.body;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The bridge is a server on the runtime's strands: it starts no thread of its
// own, answers while it runs and refuses connections once it has stopped.
TEST(DevBridgeLimits, ServesOnTheRuntimeWithNoThreadOfItsOwn) {
  rt::Runtime runtime{2};
  const std::size_t before = thread_count();
  auto bridge = dev_bridge::DevBridge::start({});
  ASSERT_TRUE(bridge) << bridge.error().message();
  const unsigned short port = port_of((*bridge)->url());
  EXPECT_EQ(get(port, "/", {}).status, 403);
  EXPECT_EQ(thread_count(), before);
  (*bridge)->stop();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// Peers without the token can hold only so much: connections beyond the cap
// wait until idle ones are closed, which they are after the idle limit.
TEST(DevBridgeLimits, ConnectionsBeyondTheCapWaitForIdleOnesToBeClosed) {
  rt::Runtime runtime{2};
  dev_bridge::Options options;
  options.limits = {.max_connections = 2, .idle = std::chrono::milliseconds(300)};
  auto bridge = dev_bridge::DevBridge::start(std::move(options));
  ASSERT_TRUE(bridge) << bridge.error().message();
  const unsigned short port = port_of((*bridge)->url());
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  EXPECT_EQ(get(port, "/", {}).status, 403);
  // The third was served only once an idle one had been closed; the other
  // is closed at its own limit.
  std::size_t closed_before = 0;
  for (auto& socket : idle) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    closed_before += ec == boost::asio::error::eof;
  }
  EXPECT_GE(closed_before, 1u);
  for (auto& socket : idle) {
    socket.non_blocking(false);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
  (*bridge)->stop();
}

TEST_F(DevBridgeTest, CreatesAndOpensAProjectInChromium) {
  ProgramEnv env;
  BridgedProgram program(env);
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path folder = env.root() / "games" / "star-garden";
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";

  std::string raw;
  const auto seen = browse({"e2e", kFrontend.string(), url, folder.string(), shots.string()}, &raw);
  ASSERT_TRUE(seen.is_object()) << raw;
  ASSERT_FALSE(seen.as_object().contains("error")) << raw;
  EXPECT_EQ(seen.at("refusal"), "invalid destination: parent-dir component");
  const auto& listed = seen.at("listed").as_array();
  ASSERT_EQ(listed.size(), 1u) << raw;
  EXPECT_NE(std::string(listed[0].as_string()).find("Star Garden"), std::string::npos);
  EXPECT_NE(std::string(listed[0].as_string()).find(folder.string()), std::string::npos);
  EXPECT_TRUE(seen.at("failures").as_array().empty()) << raw;
  // The folder was made and prepared, with its first commit.
  EXPECT_TRUE(fs::is_directory(folder / ".git")) << raw;
  EXPECT_FALSE(fs::exists(env.root() / "games" / "elsewhere")) << "a refused request made nothing";
  for (const char* shot :
       {"1-first-run.png", "2-refused.png", "3-project.png", "4-library.png", "5-library-dark.png"})
    EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
}

std::vector<std::string> texts(const boost::json::value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& item : list.as_array())
      out.emplace_back(item.is_string() ? std::string(item.as_string()) : "");
  return out;
}

TEST_F(DevBridgeTest, ChatsWithClaudeAnswersItsPromptsAndStopsATurnInChromium) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  const fs::path folder = env.root() / "games" / "chat-garden";
  const fs::path greeting = folder / "greeting.txt";
  const fs::path title = folder / "title.txt";
  fake::FakeModelServer server;
  fake::Reply hello = fake::Reply::say("Hi! I'm Claude, ready to help you build your game.");
  hello.piece_delay = 20ms;
  server.enqueue(hello);
  server.enqueue(fake::Reply::call(
      "Write", R"({"file_path":")" + greeting.string() + R"(","content":"Welcome, player!\n"})",
      "toolu_greeting"));
  server.enqueue(fake::Reply::call(
      "Write", R"({"file_path":")" + title.string() + R"(","content":"Chat Garden\n"})",
      "toolu_title"));
  server.enqueue(fake::Reply::call(
      "AskUserQuestion",
      R"({"questions":[{"question":"Which colour should the title use?","header":"Colour",)"
      R"("options":[{"label":"Teal","description":"Calm"},{"label":"Amber","description":"Warm"}],)"
      R"("multiSelect":false}]})",
      "toolu_colour"));
  // The turn after the writes goes on long enough to be stopped.
  fake::Reply slow = fake::Reply::say("Now I will polish the greeting for a very long time.");
  slow.delay = 30s;
  server.enqueue(slow);

  const fs::path home = env.root() / "home";
  BridgedProgram program(
      env, {"QUILLBARK_FAKE_AGENT=" + claude.string(), "IS_SANDBOX=1",
            "CLAUDE_CONFIG_DIR=" + (home / ".claude").string(), "CLAUDE_CODE_MAX_RETRIES=0",
            "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1", "DISABLE_AUTOUPDATER=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "ANTHROPIC_BASE_URL=" + server.base_url(),
            "ANTHROPIC_API_KEY=sk-ant-test-key", "NO_PROXY=127.0.0.1,localhost",
            "QUILLBARK_TEST_CREDENTIAL_STORE=" + (env.root() / "credentials").string()});
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";

  std::string raw;
  const auto seen =
      browse({"chat", kFrontend.string(), url, folder.string(), shots.string()}, &raw, 50);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  EXPECT_EQ(seen.at("engine"), "Shell mode");
  EXPECT_NE(std::string(seen.at("progress").as_string()).find("Working"), std::string::npos);
  EXPECT_EQ(seen.at("answer"), "Hi! I'm Claude, ready to help you build your game.");
  EXPECT_TRUE(std::string(seen.at("firstEnd").as_string()).starts_with("Done")) << raw;
  EXPECT_NE(std::string(seen.at("permission").as_string()).find(greeting.string()),
            std::string::npos)
      << raw;
  // The second prompt was listed with the others waiting and answered there.
  const std::string waiting(seen.at("waiting").as_string());
  EXPECT_NE(waiting.find(title.string()), std::string::npos) << raw;
  EXPECT_EQ(waiting.find(greeting.string()), std::string::npos) << "an answered prompt still waits";
  const auto ends = texts(seen.at("ends"));
  ASSERT_EQ(ends.size(), 2u) << raw;
  EXPECT_EQ(ends[1], "Stopped — You stopped the turn.");
  EXPECT_EQ(seen.at("sendEnabled"), true);
  EXPECT_TRUE(texts(seen.at("alerts")).empty()) << raw;
  EXPECT_TRUE(seen.at("failures").as_array().empty()) << raw;

  // The allowed writes happened; the follow-up resumed the first conversation.
  EXPECT_EQ(read_file(greeting), "Welcome, player!\n");
  EXPECT_EQ(read_file(title), "Chat Garden\n");
  const auto calls = server.model_requests();
  ASSERT_GE(calls.size(), 5u);
  // The user's pick reached the agent as the answer to its question.
  EXPECT_NE(calls[4].body.find(R"(\"Which colour should the title use?\"=\"Teal\")"),
            std::string::npos)
      << calls[4].body;
  EXPECT_EQ(calls[4].body.find("tool_use_error"), std::string::npos) << calls[4].body;
  EXPECT_NE(calls[1].body.find("Hello! Who are you?"), std::string::npos)
      << "the follow-up lost the conversation";
  EXPECT_NE(calls[1].body.find("Make a file that greets the player."), std::string::npos);
  for (const char* shot : {"6-chat-answer.png", "7-chat-permission.png", "8-waiting-prompts.png",
                           "9-chat-stopped.png"})
    EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
}

TEST_F(DevBridgeTest, TheRealWindowListsAProjectMadeInAnEarlierRun) {
  ProgramEnv env;
  const fs::path folder = env.root() / "games" / "moon-maze";
  {
    BridgedProgram first(env);
    const std::string url = first.url();
    ASSERT_FALSE(url.empty()) << env.log_text();
    const std::string args =
        R"({"payload":{"destination":")" + folder.string() + R"(","name":"Moon Maze"}})";
    std::string raw;
    const auto reply =
        browse({"call", kFrontend.string(), url, "project_create_blank", args}, &raw);
    ASSERT_TRUE(reply.is_object()) << raw;
    ASSERT_EQ(reply.at("ok"), true) << raw;
  }
  BridgedProgram second(env);
  const std::string url = second.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  std::string text;
  const bool listed = eventually(
      [&] {
        std::string raw;
        const auto reply =
            browse({"call", kFrontend.string(), url, "plugin:dev|window_text", "{}"}, &raw);
        if (!reply.is_object() || !reply.as_object().contains("value")) return false;
        const auto& value = reply.at("value");
        text = value.is_string() ? std::string(value.as_string()) : raw;
        return text.find("Moon Maze") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(listed) << text;
  EXPECT_NE(text.find("Projects"), std::string::npos) << text;
  EXPECT_NE(text.find(folder.string()), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::test

#endif
