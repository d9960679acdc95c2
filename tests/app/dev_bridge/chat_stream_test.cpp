// The chat as a user sees it in Chromium through the development bridge, with
// the real Claude Code against a fake model server that sends its reply in
// slow pieces: the reply is drawn piece by piece, Stop keeps what had come,
// and the library tells projects apart, stamps their activity and archives.

#if defined(QB_DEV_BRIDGE)

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dev_bridge/bridged_program.h"
#include "db/connection.h"
#include "support/agent_cli.h"
#include "support/eventually.h"
#include "support/fake_models/fake_model_server.h"
#include "support/program.h"
#include "support/xvfb_display.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStreamFrontend = fs::path(QB_SOURCE_DIR) / "frontend";

// Runs the streaming script; its one line of JSON, or null when it printed none.
boost::json::value run_stream_browser(const std::vector<std::string>& args, std::string& raw,
                                      int limit_seconds) {
  const fs::path pinned = fs::path(QB_SOURCE_DIR) / "third_party/node/bin/node";
  const fs::path node = fs::exists(pinned) ? pinned : fs::path("/usr/bin/node");
  std::string command =
      "timeout " + std::to_string(limit_seconds) + " '" + node.string() + "' '" +
      (fs::path(QB_SOURCE_DIR) / "tests/app/dev_bridge/stream_browser.mjs").string() + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  raw.clear();
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) raw += chunk.data();
    ::pclose(pipe);
  }
  const auto start = raw.rfind("\n{");
  boost::system::error_code ec;
  auto value = boost::json::parse(start == std::string::npos ? raw : raw.substr(start + 1), ec);
  return ec ? boost::json::value() : value;
}

std::vector<std::string> stream_env(const ProgramEnv& env, const fs::path& claude,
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

// Projects whose activity was stamped.
std::int64_t stamped_projects(const fs::path& db_file) {
  auto conn = db::Connection::open(db_file);
  if (!conn) return -1;
  return conn->query_int64("SELECT count(*) FROM projects WHERE last_active_at > 0")->value_or(-1);
}

class StreamingChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "no X server here";
    const std::string problem = display_.start();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(fs::exists(quillbark_program())) << "the program is not built";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"))
        << "Chromium is not installed; scripts/install-deps.sh installs it";
  }
  fs::path shots() const {
    return fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
  }

  XvfbDisplay display_;
};

struct Step {
  std::string text;
  bool streaming = false;
  bool at_end = false;
};

std::vector<Step> steps_of(const boost::json::value& list) {
  std::vector<Step> out;
  if (!list.is_array()) return out;
  for (const auto& item : list.as_array()) {
    const auto& o = item.as_object();
    out.push_back({std::string(o.at("text").as_string()), o.at("streaming").as_bool(),
                   o.at("atEnd").as_bool()});
  }
  return out;
}

// Each drawn text is the one before it and more (or the same, once its whole
// message has come).
bool grows(const std::vector<Step>& steps) {
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (!steps[i].text.starts_with(steps[i - 1].text)) return false;
    if (steps[i].text == steps[i - 1].text && steps[i].streaming) return false;
  }
  return true;
}

TEST_F(StreamingChatTest, AReplyIsDrawnAsItArrivesAndStopKeepsWhatCameInChromium) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  const std::string story =
      "Once upon a time a small fox built a maze of hedges, and every evening the fox walked "
      "it twice to be sure no path was lost.";
  fake::FakeModelServer server;
  fake::Reply fox = fake::Reply::say(story);
  fox.piece_size = 10;
  fox.piece_delay = 250ms;
  server.enqueue(fox);
  // Long enough to be stopped part-way.
  std::string saga;
  for (int i = 0; i < 40; ++i) saga += "The hedges grew taller every single night. ";
  fake::Reply slow = fake::Reply::say(saga);
  slow.piece_size = 12;
  slow.piece_delay = 300ms;
  server.enqueue(slow);

  BridgedProgram program(env, stream_env(env, claude, server));
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();

  // A folder typed from the home folder is made there.
  std::string raw;
  const auto seen = run_stream_browser(
      {"stream", kStreamFrontend.string(), url, "~/games/stream-garden", shots().string()}, raw,
      55);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  const fs::path made = env.root() / "home" / "games" / "stream-garden";
  EXPECT_TRUE(fs::is_directory(made / ".git")) << raw;
  EXPECT_EQ(seen.at("shownPath"), boost::json::value(made.string())) << raw;
  EXPECT_EQ(seen.at("focusAfterCreate"), "chat-input") << raw;

  // The reply was drawn in at least three steps, each the one before and
  // more, with the newest line kept in view; its whole text came last.
  const auto first = steps_of(seen.at("firstSteps"));
  std::size_t part_way = 0;
  for (const auto& s : first) {
    if (s.streaming && s.text.size() < story.size()) ++part_way;
    EXPECT_TRUE(s.at_end) << "the view left the newest line at: " << s.text;
  }
  EXPECT_GE(part_way, 3u) << raw;
  EXPECT_TRUE(grows(first)) << raw;
  ASSERT_FALSE(first.empty()) << raw;
  EXPECT_EQ(first.back().text, story);
  EXPECT_FALSE(first.back().streaming);
  EXPECT_TRUE(std::string(seen.at("firstEnd").as_string()).starts_with("Done")) << raw;

  // Stopped part-way, the text that had come stays, no longer marked as arriving.
  const auto stopped = steps_of(seen.at("stoppedSteps"));
  EXPECT_GE(stopped.size(), 3u) << raw;
  EXPECT_TRUE(grows(stopped)) << raw;
  const std::string kept(seen.at("stoppedText").as_string());
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), saga.size()) << "the whole reply came before Stop";
  EXPECT_TRUE(saga.starts_with(kept)) << kept;
  EXPECT_EQ(seen.at("stoppedStreaming"), 0);
  const auto& ends = seen.at("ends").as_array();
  ASSERT_EQ(ends.size(), 2u) << raw;
  EXPECT_EQ(ends[1], "Stopped — You stopped the turn.");
  EXPECT_TRUE(seen.at("alerts").as_array().empty()) << raw;
  EXPECT_TRUE(seen.at("failures").as_array().empty()) << raw;
  for (const char* shot : {"stream-1-part-way.png", "stream-2-part-way.png",
                           "stream-3-part-way.png", "stream-4-whole.png", "stream-5-stopped.png"})
    EXPECT_GT(fs::file_size(shots() / shot), 1000u) << shot;
}

TEST_F(StreamingChatTest,
       TheLibraryTellsSameNamedProjectsApartStampsActivityAndArchivesInChromium) {
  ProgramEnv env;
  BridgedProgram program(env);
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  const fs::path a = env.root() / "games" / "one" / "twin";
  const fs::path b = env.root() / "games" / "two" / "twin";
  std::string raw;
  const auto seen = run_stream_browser(
      {"library", kStreamFrontend.string(), url, a.string(), b.string(), shots().string()}, raw,
      50);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  const auto& listed = seen.at("listed").as_array();
  ASSERT_EQ(listed.size(), 2u) << raw;
  for (const auto& row : listed) {
    const std::string text(row.as_string());
    // Opened once, each shows when; never "No activity yet".
    EXPECT_NE(text.find("Active "), std::string::npos) << text;
    EXPECT_EQ(text.find("No activity yet"), std::string::npos) << text;
  }
  // Each button names its folder; the first one listed was archived.
  std::vector<std::string> labels;
  for (const auto& l : seen.at("openLabels").as_array())
    labels.emplace_back(l.is_string() ? std::string(l.as_string()) : "");
  ASSERT_EQ(labels.size(), 2u) << raw;
  const std::string label_a = "Open Twin Garden (" + a.string() + ")";
  const std::string label_b = "Open Twin Garden (" + b.string() + ")";
  EXPECT_TRUE((labels[0] == label_a && labels[1] == label_b) ||
              (labels[0] == label_b && labels[1] == label_a))
      << raw;
  const std::string archived_path = labels[0] == label_a ? a.string() : b.string();
  const std::string other_path = labels[0] == label_a ? b.string() : a.string();
  ASSERT_EQ(seen.at("activeAfterArchive").as_array().size(), 1u) << raw;
  EXPECT_NE(std::string(seen.at("activeAfterArchive").as_array()[0].as_string()).find(other_path),
            std::string::npos);
  ASSERT_EQ(seen.at("archived").as_array().size(), 1u) << raw;
  EXPECT_NE(std::string(seen.at("archived").as_array()[0].as_string()).find(archived_path),
            std::string::npos);
  EXPECT_EQ(seen.at("activeAgain").as_array().size(), 2u) << raw;
  EXPECT_TRUE(seen.at("failures").as_array().empty()) << raw;
  EXPECT_EQ(stamped_projects(env.db_file()), 2);
  for (const char* shot : {"library-same-names.png", "library-archived.png"})
    EXPECT_GT(fs::file_size(shots() / shot), 1000u) << shot;
}

// On a 1280x800 screen the window opens no larger than the screen, so its own
// title-bar buttons are on it.
TEST_F(StreamingChatTest, TheRealWindowOpensWithinASmallScreen) {
  XvfbDisplay small;
  const std::string display = small.start_own("1280x800x24");
  if (display.empty()) GTEST_SKIP() << "no X server of its own could be started";
  ProgramEnv env;
  BridgedProgram program(env, {"DISPLAY=" + display});
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  std::string raw;
  const auto seen = run_stream_browser(
      {"window", kStreamFrontend.string(), url,
       "const close = document.querySelector(\".titlebar button[aria-label=Close]\");"
       "if (!close || innerWidth === 0) return null;"
       "const r = close.getBoundingClientRect();"
       "return {width: innerWidth, height: innerHeight, x: screenX, y: screenY,"
       " closeRight: Math.round(r.right), closeBottom: Math.round(r.bottom)};"},
      raw, 40);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_TRUE(seen.as_object().contains("value")) << raw;
  ASSERT_TRUE(seen.at("value").is_object()) << raw;
  const auto& v = seen.at("value").as_object();
  const auto number = [&](const char* key) -> std::int64_t {
    const auto* found = v.if_contains(key);
    return found && found->is_number() ? found->to_number<std::int64_t>() : -100000;
  };
  EXPECT_LE(number("width"), 1280) << raw;
  EXPECT_LE(number("height"), 800) << raw;
  EXPECT_GE(number("width"), 1024) << raw;
  EXPECT_LE(number("x") + number("closeRight"), 1280) << raw;
  EXPECT_LE(number("y") + number("closeBottom"), 800) << raw;
  EXPECT_GE(number("x"), 0) << raw;
}

// The model refuses the key: the chat says so once, offers the check that
// follows a new sign-in, and does not claim the agent can go on.
TEST_F(StreamingChatTest, ARefusedSignInIsSaidOnceWithItsCheckInChromium) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  ProgramEnv env;
  fake::FakeModelServer server;
  server.set_fallback(fake::Reply::error(401, "Invalid API key"));
  BridgedProgram program(env, stream_env(env, claude, server));
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();
  std::string raw;
  const auto seen =
      run_stream_browser({"refused", kStreamFrontend.string(), url,
                          (env.root() / "games" / "locked").string(), shots().string()},
                         raw, 55);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  const std::string end(seen.at("end").as_string());
  EXPECT_TRUE(end.starts_with("Failed — The agent's sign-in was refused.")) << raw;
  EXPECT_EQ(seen.at("canGoOn"), 0) << raw;
  EXPECT_EQ(seen.at("checks"), 1) << raw;
  const auto& alerts = seen.at("alerts").as_array();
  ASSERT_EQ(alerts.size(), 1u) << raw;
  EXPECT_NE(
      std::string(alerts[0].as_string()).find("Claude sign-in expired. Reconnect to continue."),
      std::string::npos)
      << raw;
  EXPECT_FALSE(std::string(seen.at("checked").as_string()).empty()) << raw;
  EXPECT_GT(fs::file_size(shots() / "chat-sign-in-refused.png"), 1000u);
}

// The number of colours the display shows inside the rectangle, saving the
// whole screen to `png`; -1 when it could not be read.
int colours_on_screen(const std::string& display, const fs::path& png, std::int64_t x,
                      std::int64_t y, std::int64_t width, std::int64_t height) {
  const std::string command = fmt::format("'{}' '{}' '{}' {} {} {} {} 2>&1", QB_SCREEN_GRAB,
                                          display, png.string(), x, y, width, height);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    if (::pclose(pipe) != 0) return -1;
  }
  if (!out.starts_with("colours ")) return -1;
  return std::stoi(out.substr(8));
}

// The real window, on an X server without compositing: the reply is drawn in
// steps and a stopped one keeps its text, and once the turn has ended the
// status line's pixels are plain again (WebKitGTK once left "Working · 4s" on
// the screen after the page had removed it).
TEST_F(StreamingChatTest, TheRealWindowDrawsAReplyInStepsAndClearsItsStatusLine) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  XvfbDisplay screen;
  const std::string display = screen.start_own("1280x800x24");
  if (display.empty()) GTEST_SKIP() << "no X server of its own could be started";
  ProgramEnv env;
  fake::FakeModelServer server;
  const std::string hello = "Hello from the real window, one small piece after another piece.";
  fake::Reply first = fake::Reply::say(hello);
  first.piece_size = 8;
  first.piece_delay = 250ms;
  server.enqueue(first);
  std::string saga;
  for (int i = 0; i < 30; ++i) saga += "The window kept on drawing. ";
  fake::Reply slow = fake::Reply::say(saga);
  slow.piece_size = 10;
  slow.piece_delay = 300ms;
  server.enqueue(slow);
  auto variables = stream_env(env, claude, server);
  variables.push_back("DISPLAY=" + display);
  BridgedProgram program(env, variables);
  const std::string url = program.url();
  ASSERT_FALSE(url.empty()) << env.log_text();

  std::string raw;
  const auto seen = run_stream_browser(
      {"windowchat", kStreamFrontend.string(), url,
       (env.root() / "games" / "window-garden").string(), "Say hello.", "Now a long one."},
      raw, 58);
  ASSERT_TRUE(seen.is_object()) << raw << env.log_text();
  ASSERT_FALSE(seen.as_object().contains("error")) << raw << env.log_text();
  const auto firsts = steps_of(seen.at("firstSteps"));
  std::size_t part_way = 0;
  for (const auto& s : firsts) part_way += s.streaming && s.text.size() < hello.size();
  EXPECT_GE(part_way, 3u) << raw;
  EXPECT_TRUE(grows(firsts)) << raw;
  ASSERT_FALSE(firsts.empty());
  EXPECT_EQ(firsts.back().text, hello);
  const auto& after = seen.at("after").as_object();
  const std::string kept(after.at("stoppedText").as_string());
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), saga.size());
  EXPECT_TRUE(saga.starts_with(kept)) << kept;
  EXPECT_EQ(after.at("ends").as_array().back(), "Stopped — You stopped the turn.");
  EXPECT_EQ(after.at("statusText"), "");

  // What the screen shows of the emptied status line: one plain colour.
  const auto& line = after.at("statusLine").as_object();
  const auto at = [&](const char* key) { return line.at(key).to_number<std::int64_t>(); };
  const fs::path png = shots() / "window-chat-stopped.png";
  int colours = -1;
  eventually(
      [&] {
        colours = colours_on_screen(display, png, at("x"), at("y"), at("width"), at("height"));
        return colours == 1;
      },
      5s);
  EXPECT_EQ(colours, 1) << "the status line still shows something: " << png << " " << raw;
}

}  // namespace
}  // namespace qb::test

#endif
