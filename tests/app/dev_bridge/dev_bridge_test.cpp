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

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dev_bridge/bridged_program.h"
#include "app/dev_bridge/dev_bridge.h"
#include "db/connection.h"
#include "support/agent_cli.h"
#include "support/eventually.h"
#include "support/fake_models/fake_model_server.h"
#include "support/program.h"
#include "support/xvfb_display.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "workspace/media/media_grants.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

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

// The bridge serves the media files the workspace allowed, as the window's
// asset scheme does, ranges included; nothing else, and only to the token holder.
TEST(DevBridgeMedia, ServesOnlyAllowedMediaAndTheRangeAskedFor) {
  rt::Runtime runtime{2};
  auto bridge = dev_bridge::DevBridge::start({});
  ASSERT_TRUE(bridge) << bridge.error().message();
  const unsigned short port = port_of((*bridge)->url());
  const std::string cookie = "quillbark_dev=" + token_of((*bridge)->url());
  TempDir project;
  std::string content;
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(project / "take.webm", std::ios::binary) << content;
  std::ofstream(project / "other.webm", std::ios::binary) << content;
  auto opened = workspace::open_media_file(project.path(), "take.webm", workspace::kAllMediaKinds);
  ASSERT_TRUE(opened);
  workspace::media_grants().allow(opened->file);
  const std::string target = "/__quillbark_dev/media?path=" + opened->file.final_path;
  const std::string other =
      "/__quillbark_dev/media?path=" + fs::canonical(project / "other.webm").string();

  const Answer whole = get(port, target, {{http::field::cookie, cookie}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  const Answer part = get(port, target, {{http::field::cookie, cookie}, {http::field::range, "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(100, 100));
  EXPECT_EQ(get(port, target, {}).status, 403) << "without the cookie";
  EXPECT_EQ(get(port, other, {{http::field::cookie, cookie}}).status, 403) << "never allowed";
  // A long recording asked for without a range, or with one not read, is
  // answered its first slice.
  std::ofstream(project / "long.webm", std::ios::binary) << content;
  fs::resize_file(project / "long.webm", workspace::kRangeSliceCap + 1000);
  auto long_opened = workspace::open_media_file(project.path(), "long.webm", workspace::kAllMediaKinds);
  ASSERT_TRUE(long_opened);
  workspace::media_grants().allow(long_opened->file);
  const std::string long_target = "/__quillbark_dev/media?path=" + long_opened->file.final_path;
  for (const char* range : {"", "bytes=x-"}) {
    std::vector<std::pair<http::field, std::string>> headers = {{http::field::cookie, cookie}};
    if (*range != '\0') headers.emplace_back(http::field::range, range);
    const Answer first = get(port, long_target, headers);
    EXPECT_EQ(first.status, 206) << range;
    EXPECT_EQ(first.body.size(), workspace::kRangeSliceCap) << range;
    EXPECT_EQ(first.body.substr(0, 1000), content) << range;
  }
  fs::remove(project / "take.webm");
  fs::create_symlink(project / "other.webm", project / "take.webm");
  EXPECT_EQ(get(port, target, {{http::field::cookie, cookie}}).status, 403) << "swapped for a link";
  (*bridge)->stop();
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
  // The back end's refusal in the user's words, with the way on.
  EXPECT_EQ(seen.at("refusal"),
            "The project folder cannot go up a level with “..”.Type its full path, such as "
            "/home/you/games/my-game, or choose it. Nothing was created.Choose a folder…");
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

// The real Claude Code, confined to the test's home and talking to `server`.
std::vector<std::string> claude_env(const ProgramEnv& env, const fs::path& claude,
                                    const fake::FakeModelServer& server) {
  const fs::path home = env.root() / "home";
  return {"QUILLBARK_FAKE_AGENT=" + claude.string(),
          "IS_SANDBOX=1",
          "CLAUDE_CONFIG_DIR=" + (home / ".claude").string(),
          "CLAUDE_CODE_MAX_RETRIES=0",
          "DISABLE_TELEMETRY=1",
          "DISABLE_ERROR_REPORTING=1",
          "DISABLE_AUTOUPDATER=1",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
          "ANTHROPIC_BASE_URL=" + server.base_url(),
          "ANTHROPIC_API_KEY=sk-ant-test-key",
          "NO_PROXY=127.0.0.1,localhost",
          "QUILLBARK_TEST_CREDENTIAL_STORE=" + (env.root() / "credentials").string()};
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

  BridgedProgram program(env, claude_env(env, claude, server));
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
  // The second prompt waited in the other window's copy of the chat and was answered there.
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

// The page's restart: the program ends as a quit ends it and starts again in
// the same process, with a bridge of its own.
TEST_F(DevBridgeTest, ThePagesRestartStartsTheProgramAgainInItsPlace) {
  ProgramEnv env;
  BridgedProgram program(env);
  const std::string first = program.url();
  ASSERT_FALSE(first.empty()) << env.log_text();
  std::string raw;
  browse({"call", kFrontend.string(), first, "plugin:process|restart", "{}"}, &raw, 15);
  std::string second;
  EXPECT_TRUE(eventually(
      [&] {
        second = read_file(env.root() / "bridge-url");
        return second.ends_with('\n') && second != first + "\n";
      },
      30s))
      << raw << env.log_text();
  EXPECT_TRUE(program.running());
  second.pop_back();
  const auto reply = browse({"call", kFrontend.string(), second, "app_build_info", "{}"}, &raw);
  ASSERT_TRUE(reply.is_object()) << raw;
  EXPECT_EQ(reply.at("ok"), true) << raw;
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

bool contains(const std::vector<std::string>& items, std::string_view text) {
  return std::ranges::any_of(
      items, [&](const std::string& i) { return i.find(text) != std::string::npos; });
}

std::int64_t count_rows(const fs::path& db_file, std::string_view sql) {
  auto conn = db::Connection::open(db_file);
  if (!conn) return -1;
  return conn->query_int64(sql)->value_or(-1);
}

// The chat of a project made in the first run, and its first turn.
void keep_a_conversation(const ProgramEnv& env, const fs::path& claude,
                         const fake::FakeModelServer& server, std::vector<std::string>& reopened) {
  BridgedProgram program(env, claude_env(env, claude, server));
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
  std::string raw;
  const auto seen = browse(
      {"keep", kFrontend.string(), url, (env.root() / "games/keep").string(), shots.string()}, &raw,
      50);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  // The new project's welcome was there from the start.
  EXPECT_TRUE(contains(texts(seen.at("opened")), "Welcome to your new project.")) << raw;
  // Left and opened again, the project shows every message as before.
  reopened = texts(seen.at("reopened"));
  EXPECT_EQ(reopened, texts(seen.at("before"))) << raw;
  EXPECT_TRUE(contains(reopened, "Remember the word PUMPKIN.")) << raw;
  EXPECT_TRUE(contains(reopened, "I will remember PUMPKIN.")) << raw;
  EXPECT_TRUE(texts(seen.at("failures")).empty()) << raw;
  EXPECT_TRUE(program.quit()) << "the program did not end when asked";
}

TEST_F(DevBridgeTest, KeepsTheConversationAcrossLeavingTheProjectAndARestartInChromium) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  fake::FakeModelServer server;
  server.enqueue(fake::Reply::say("I will remember PUMPKIN."));
  server.enqueue(fake::Reply::say("The word was PUMPKIN."));
  std::vector<std::string> kept;
  keep_a_conversation(env, claude, server, kept);
  if (HasFatalFailure()) return;

  // Stored as the welcome is: one event each, the user's text among them, and
  // the session that ran the turn with the agent's own conversation id.
  const fs::path db = env.db_file();
  EXPECT_EQ(
      count_rows(db,
                 "SELECT count(*) FROM messages WHERE role = 'user' AND "
                 "json_extract(agent_event_json, '$.type') = 'userMessage' AND "
                 "json_extract(agent_event_json, '$.data.text') = 'Remember the word PUMPKIN.'"),
      1);
  EXPECT_EQ(
      count_rows(db,
                 "SELECT count(*) FROM messages WHERE role = 'assistant' AND "
                 "json_extract(agent_event_json, '$.data.text') = 'I will remember PUMPKIN.'"),
      1);
  // The session's end is written once its channel closes, a moment after the
  // page shows the reply.
  EXPECT_TRUE(eventually(
      [&] {
        return count_rows(
                   db,
                   "SELECT count(*) FROM agent_sessions s JOIN conversations c ON c.id = "
                   "s.conversation_id WHERE s.agent_id = 'claude' AND s.ended_at IS NOT "
                   "NULL AND s.cli_session_id = json_extract(c.cli_session_ids, '$.claude')") == 1;
      },
      10s));
  // With search on, the next run's messages reach the search index through
  // the database's own triggers.
  {
    auto conn = db::Connection::open(db);
    ASSERT_TRUE(conn && conn->exec("UPDATE db_retention_config SET message_fts_enabled = 1"));
  }

  BridgedProgram second(env, claude_env(env, claude, server));
  const std::string url = second.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
  std::string raw;
  const auto seen = browse({"resume", kFrontend.string(), url, shots.string()}, &raw, 50);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  EXPECT_EQ(texts(seen.at("restored")), kept) << raw;
  EXPECT_TRUE(contains(texts(seen.at("after")), "The word was PUMPKIN.")) << raw;
  EXPECT_FALSE(contains(texts(seen.at("after")), "could not continue")) << raw;
  EXPECT_TRUE(texts(seen.at("alerts")).empty()) << raw;
  // The agent continued its own conversation: the model saw the earlier turn.
  const auto calls = server.model_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("Remember the word PUMPKIN."), std::string::npos) << calls[1].body;
  EXPECT_NE(calls[1].body.find("I will remember PUMPKIN."), std::string::npos) << calls[1].body;
  EXPECT_NE(calls[1].body.find("Which word did I ask you to remember?"), std::string::npos);
  EXPECT_TRUE(second.quit());
  EXPECT_GE(count_rows(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'which'"),
            1);
  for (const char* shot : {"10-chat-before-leaving.png", "11-chat-reopened.png",
                           "12-chat-after-restart.png", "13-chat-continued.png"})
    EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
}

TEST_F(DevBridgeTest, TheRealWindowShowsTheKeptConversationAndContinuesIt) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  fake::FakeModelServer server;
  server.enqueue(fake::Reply::say("I will remember PUMPKIN."));
  server.enqueue(fake::Reply::say("You asked me to remember PUMPKIN."));
  std::vector<std::string> kept;
  keep_a_conversation(env, claude, server, kept);
  if (HasFatalFailure()) return;

  BridgedProgram second(env, claude_env(env, claude, server));
  const std::string url = second.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  std::string raw;
  const auto seen =
      browse({"window", kFrontend.string(), url, "Keep Garden", "What did I ask?"}, &raw, 50);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  EXPECT_EQ(texts(seen.at("restored")), kept) << raw;
  EXPECT_EQ(texts(seen.at("reopened")), kept) << raw;
  EXPECT_TRUE(contains(texts(seen.at("after")), "You asked me to remember PUMPKIN.")) << raw;
  const auto calls = server.model_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("Remember the word PUMPKIN."), std::string::npos) << calls[1].body;
}

TEST_F(DevBridgeTest, AfterAKillMidTurnTheRestartShowsTheTurnInterruptedAndBeginsAfresh) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  fake::FakeModelServer server;
  server.enqueue(fake::Reply::say("I will remember PUMPKIN."));
  fake::Reply slow = fake::Reply::say("Once upon a time...");
  slow.delay = 40s;
  server.enqueue(slow);
  server.enqueue(fake::Reply::say("Yes, I am here."));
  std::vector<std::string> kept;
  keep_a_conversation(env, claude, server, kept);
  if (HasFatalFailure()) return;
  {
    BridgedProgram second(env, claude_env(env, claude, server));
    const std::string url = second.url();
    ASSERT_FALSE(url.empty()) << env.log_text();
    std::string raw;
    const auto seen = browse({"midturn", kFrontend.string(), url}, &raw, 40);
    ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
    ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
    ASSERT_TRUE(eventually([&] { return server.model_requests().size() == 2; }, 20s));
    second.kill_now();
  }
  // The agent's own copy of the conversation is gone as well: it cannot be
  // continued, and the chat must say so.
  fs::remove_all(env.root() / "home/.claude/projects");

  BridgedProgram third(env, claude_env(env, claude, server));
  const std::string url = third.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
  std::string raw;
  const auto seen = browse({"interrupted", kFrontend.string(), url, shots.string()}, &raw, 55);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  const auto restored = texts(seen.at("restored"));
  ASSERT_GE(restored.size(), kept.size() + 2) << raw;
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), restored.begin())) << raw;
  EXPECT_EQ(restored[kept.size()], "Tell me a very long story.") << raw;
  EXPECT_EQ(restored.back(), "Interrupted — Quillbark stopped before this turn finished.") << raw;
  EXPECT_EQ(seen.at("sendEnabled"), true);
  const auto after = texts(seen.at("after"));
  EXPECT_TRUE(contains(after,
                       "The agent could not continue the earlier conversation, so a fresh "
                       "conversation began."))
      << raw;
  EXPECT_TRUE(contains(after, "Yes, I am here.")) << raw;
  const auto calls = server.model_requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body.find("PUMPKIN"), std::string::npos) << "the fresh one knew the old turns";
  // The turn record the kill left started was marked at the restart.
  std::size_t interrupted = 0;
  for (const auto& entry : fs::recursive_directory_iterator(env.root()))
    if (entry.path().filename().string().starts_with("turn-") &&
        read_file(entry.path()).find(R"("state":"interrupted")") != std::string::npos)
      ++interrupted;
  EXPECT_EQ(interrupted, 1u);
  for (const char* shot : {"14-chat-interrupted.png", "15-chat-fresh-conversation.png"})
    EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
}

// One turn with each agent other than Claude, chosen in the new project's
// form; Gemini over ACP asks for its command through the permission card.
struct AgentChatCase {
  const char* program;
  const char* name;
  const char* transport;  // "-": the setting is left alone
  bool asks_permission;
  const char* prefix;
  // "-": no second message. Otherwise whether the agent keeps the first turn.
  const char* follow_up;
  bool keeps_context;
};

std::vector<std::string> agent_env(const ProgramEnv& env, const fs::path& program,
                                   std::string_view kind, const fake::FakeModelServer& server) {
  const fs::path home = env.root() / "home";
  std::vector<std::string> out = {
      "QUILLBARK_FAKE_AGENT=" + program.string(), "NO_PROXY=127.0.0.1,localhost",
      "QUILLBARK_TEST_CREDENTIAL_STORE=" + (env.root() / "credentials").string()};
  if (kind == "gemini") {
    fs::create_directories(home / ".gemini");
    // A named model skips the router's classifier call.
    std::ofstream(home / ".gemini" / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("model":{"name":"gemini-2.5-flash"},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    // The sign-in check then needs no run of the program, so the model server's
    // first reply goes to the chat.
    std::ofstream(home / ".gemini" / "oauth_creds.json") << "{}";
    out.push_back("GEMINI_API_KEY=test-gemini-key");
    out.push_back("GOOGLE_GEMINI_BASE_URL=" + server.base_url());
  } else {
    out.push_back("COPILOT_HOME=" + (home / ".copilot").string());
    out.push_back("COPILOT_OFFLINE=true");
    out.push_back("COPILOT_AUTO_UPDATE=false");
    out.push_back("COPILOT_PROVIDER_BASE_URL=" + server.base_url() + "/v1");
    out.push_back("COPILOT_PROVIDER_API_KEY=sk-test-copilot");
    out.push_back("COPILOT_MODEL=fake-model");
  }
  return out;
}

void PrintTo(const AgentChatCase& c, std::ostream* out) {
  *out << c.prefix;
}

class DevBridgeAgentTest : public DevBridgeTest,
                           public ::testing::WithParamInterface<AgentChatCase> {};

TEST_P(DevBridgeAgentTest, ChatsOneTurnWithTheAgentChosenInTheNewProjectForm) {
  const AgentChatCase& c = GetParam();
  {
    QB_REQUIRE_AGENT_CLI(program, c.program);
    ProgramEnv env;
    const fs::path folder = env.root() / "games" / "agent-garden";
    const fs::path note = folder / "note.txt";
    fake::FakeModelServer server;
    if (c.asks_permission)
      server.enqueue(fake::Reply::call("run_shell_command",
                                       R"({"command":"touch note.txt && echo touched"})"));
    server.set_fallback(fake::Reply::say("Hello from the agent."));
    BridgedProgram bridged(env, agent_env(env, program, c.program, server));
    const std::string url = bridged.url();
    ASSERT_FALSE(url.empty()) << env.log_text();
    const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    std::string raw;
    const auto seen = browse(
        {"agent", kFrontend.string(), url, folder.string(), shots.string(), c.name, c.transport,
         "Say hello, please.", c.asks_permission ? "1" : "0", c.prefix, c.follow_up},
        &raw, 50);
    ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
    ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
    EXPECT_EQ(seen.at("codex"),
              "In this beta, Codex makes images only. Choose Claude Code for chats and seats.");
    EXPECT_EQ(seen.at("codexEnabled"), false);
    EXPECT_EQ(seen.at("chatAgent"), c.name) << raw;
    EXPECT_EQ(seen.at("answer"), "Hello from the agent.") << raw;
    EXPECT_TRUE(std::string(seen.at("end").as_string()).starts_with("Done")) << raw;
    EXPECT_TRUE(texts(seen.at("alerts")).empty()) << raw;
    EXPECT_TRUE(seen.at("failures").as_array().empty()) << raw;
    const auto calls = server.model_requests();
    EXPECT_TRUE(std::ranges::any_of(calls, [](const auto& call) {
      return call.body.find("Say hello, please.") != std::string::npos;
    })) << "the message never reached the model";
    if (c.asks_permission) {
      // The card says what is asked in words and names the command.
      const std::string asked(seen.at("permission").as_string());
      EXPECT_TRUE(asked.starts_with("The agent wants to run a command")) << raw;
      EXPECT_NE(asked.find("touch note.txt && echo touched"), std::string::npos) << raw;
      EXPECT_EQ(asked.find("acp"), std::string::npos) << raw;
      EXPECT_TRUE(fs::exists(note)) << "the allowed command did not run";
    }
    // The transport chosen in the form is the program's setting.
    const std::string store = read_file(env.data_dir() / "quillbark.json");
    if (std::string_view(c.transport) != "-") {
      EXPECT_NE(store.find(std::string(R"("gemini":")") + c.transport + "\""), std::string::npos)
          << store;
    }
    if (std::string_view(c.follow_up) != "-") {
      const auto after = texts(seen.at("after"));
      const auto last = server.model_requests().back();
      EXPECT_NE(last.body.find(c.follow_up), std::string::npos);
      if (c.keeps_context) {
        // The agent continued its own conversation: the model saw the first turn.
        EXPECT_NE(last.body.find("Say hello, please."), std::string::npos) << last.body;
        EXPECT_FALSE(contains(after, "could not continue")) << raw;
      } else {
        // It began a conversation of its own, and the chat says so.
        EXPECT_TRUE(contains(after, "could not continue the earlier conversation")) << raw;
      }
    }
    for (const char* suffix : {"-picker.png", "-answer.png"})
      EXPECT_GT(fs::file_size(shots / (std::string(c.prefix) + suffix)), 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Agents, DevBridgeAgentTest,
    ::testing::Values(AgentChatCase{"gemini", "Gemini CLI", "stream-json", false,
                                    "16-gemini-stream-json", "And once more?", true},
                      AgentChatCase{"gemini", "Gemini CLI", "acp", true, "17-gemini-acp",
                                    "And once more?", false},
                      AgentChatCase{"copilot", "GitHub Copilot CLI", "-", false, "18-copilot",
                                    "And once more?", false}),
    [](const ::testing::TestParamInfo<AgentChatCase>& info) {
      std::string name = info.param.prefix;
      std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
      return name;
    });

}  // namespace
}  // namespace qb::test

#endif
