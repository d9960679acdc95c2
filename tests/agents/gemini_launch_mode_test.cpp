// Gemini's choice between ACP and stream-json: the setting, the version floor,
// the handshake failure categories, and the fallback that sticks to the session.

#include "agents/gemini_launch_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {
namespace {

namespace bj = boost::json;

TEST(GeminiLaunchMode, OnlyTheAcpTransportSettingAsksForAcp) {
  EXPECT_TRUE(gemini_transport_wants_acp(bj::parse(R"({"gemini":"acp"})")));
  EXPECT_FALSE(gemini_transport_wants_acp(std::nullopt));
  EXPECT_FALSE(gemini_transport_wants_acp(bj::parse(R"({"gemini":"stream"})")));
  EXPECT_FALSE(gemini_transport_wants_acp(bj::parse(R"("acp")")));
  EXPECT_FALSE(gemini_transport_wants_acp(bj::parse(R"({"copilot":"acp"})")));
}

TEST(GeminiLaunchMode, VersionFloorReadsTheFirstVersionWord) {
  struct Case {
    const char* text;
    std::optional<bool> below;
  };
  const Case cases[] = {
      {"0.42.9", true},        {"gemini-cli 0.43.0", false}, {"v0.43", false},
      {"(v0.42) 1.0.0", true}, {"V0.72.0", false},           {"no digits here", std::nullopt},
      {"", std::nullopt},      {"0.43.0.1 0.41.0", true},    {"1.2.3-beta", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_version_below_acp_floor(c.text), c.below) << c.text;
}

TEST(GeminiLaunchMode, HandshakeFailuresFallIntoTheirCategories) {
  struct Case {
    const char* text;
    int category;
  };
  const Case cases[] = {
      {"Unknown argument: --acp", 1},
      {"error: unexpected argument '--acp' found", 1},
      {"unknown option: --verbose", 4},
      {"initialize failed: Invalid request (code -32600)", 2},
      {"unsupported protocol 7", 2},
      {"ProtocolVersion mismatch", 2},
      {"the ACP agent process exited with exit code: 1 before the turn completed", 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_acp_handshake_failure(c.text), c.category) << c.text;
}

TEST(GeminiLaunchMode, FailureSnippetIsTrimmedRedactedAndCut) {
  EXPECT_EQ(acp::acp_failure_snippet("  short \n"), "short");
  const std::string exact(200, 'x');
  EXPECT_EQ(acp::acp_failure_snippet(exact), exact);
  EXPECT_EQ(acp::acp_failure_snippet(exact + "é"), exact + "\u2026");
  const std::string wide = std::string(199, 'a') + "éé";
  EXPECT_EQ(acp::acp_failure_snippet(wide), std::string(199, 'a') + "é\u2026");
  const auto redacted =
      acp::acp_failure_snippet("key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 leaked");
  EXPECT_EQ(redacted.find("abcdefghijklmnop"), std::string::npos) << redacted;
}

class GeminiLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { events::attach_sink(front_end_); }
  void TearDown() override { events::detach_sink(front_end_.get()); }

  // A launch that finds `program` as "gemini" and keeps the child in the temp folder.
  GeminiLaunchInputs inputs(
      const std::string& program, std::string session,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    cli_tools::ProgramSearch search = cli_tools::process_program_search();
    auto inner = search.env;
    search.env = [inner, program](std::string_view name) -> std::optional<std::string> {
      if (name == "QUILLBARK_FAKE_AGENT") return program;
      return inner(name);
    };
    search.etc_dir = dir_ / "no-etc";
    GeminiLaunchInputs in;
    in.request.working_folder = dir_.path();
    in.request.session_id = std::move(session);
    in.request.prompt = "Say hello";
    in.options.search = search;
    in.options.base_env = std::move(env);
    in.options.sessions_root = dir_ / "sessions";
    in.transport_setting = bj::parse(R"({"gemini":"acp"})");
    in.cancel = std::make_shared<rt::AsyncEvent>();
    in.agent_state = std::make_shared<AgentState>();
    return in;
  }

  // The launch, wrapped so that a test runtime can hand it back.
  Result<GeminiLaunch> launch(GeminiLaunchInputs in) {
    auto wrapped = [](GeminiLaunchInputs in) -> rt::Task<std::optional<Result<GeminiLaunch>>> {
      auto op = launch_gemini_session(std::move(in));
      co_return co_await std::move(op);
    };
    return std::move(*rt::test::run_within(rt_, wrapped(std::move(in))));
  }

  std::string write_program(const std::string& body) {
    const auto path = dir_ / "fake-gemini";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  rt::Runtime rt_{2};
  qb::test::TempDir dir_;
  std::shared_ptr<qb::test::RecordingEventSink> front_end_ =
      std::make_shared<qb::test::RecordingEventSink>();
};

TEST_F(GeminiLaunchTest, OldVersionRunsStreamJsonWithCategoryThree) {
  const auto program = write_program(R"(echo "gemini 0.42.9")");
  auto started = launch(inputs(program, "s-old"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(std::holds_alternative<Launched>(*started));
  ASSERT_EQ(front_end_->count("quillbark://gemini-acp-fallback"), 1u);
  EXPECT_EQ(front_end_->snapshot().back().second, R"({"category":3,"stderrSnippet":""})");
  EXPECT_TRUE(acp_disabled_for_session("s-old"));
}

TEST_F(GeminiLaunchTest, FailedHandshakeFallsBackOnceForTheWholeSession) {
  const auto script = dir_ / "script.json";
  std::ofstream(script)
      << R"({"initialize": {"error": {"code": -32600, "message": "Invalid request"}}})";
  auto in = inputs(QB_SCRIPTED_ACP_AGENT, "s-fallback", {{"ACP_SCRIPT", script.string()}});
  auto started = launch(in);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(std::holds_alternative<Launched>(*started));
  ASSERT_EQ(front_end_->count("quillbark://gemini-acp-fallback"), 1u);
  EXPECT_EQ(
      front_end_->snapshot().back().second,
      R"json({"category":2,"stderrSnippet":"initialize failed: Invalid request (code -32600)"})json");

  qb::test::LogCapture log;
  auto again = launch(in);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(std::holds_alternative<Launched>(*again));
  EXPECT_EQ(front_end_->count("quillbark://gemini-acp-fallback"), 1u);
  EXPECT_NE(log.text().find("ACP disabled for this session"), std::string::npos);
}

TEST_F(GeminiLaunchTest, StartedAcpTurnHandsOverItsEventPipe) {
  const auto script = dir_ / "script.json";
  std::ofstream(script)
      << R"([{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Hi"}}}, {"stop": "end_turn"}])";
  auto started = launch(inputs(QB_SCRIPTED_ACP_AGENT, "s-acp", {{"ACP_SCRIPT", script.string()}}));
  ASSERT_TRUE(started) << started.error().message();
  auto* running = std::get_if<GeminiAcpRunning>(&*started);
  ASSERT_NE(running, nullptr);
  auto lines = rt::test::run_within(
      rt_, [](boost::asio::readable_pipe pipe) -> rt::Task<std::vector<std::string>> {
        auto reader = event_pipe_line_reader(std::move(pipe));
        std::vector<std::string> out;
        while (auto line = co_await reader.next()) out.push_back(*line);
        co_return out;
      }(std::move(running->events)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("type":"sessionStart")"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"type":"assistantDelta","data":{"text":"Hi","agentId":"gemini"}})");
  EXPECT_NE(lines[2].find(R"("type":"result")"), std::string::npos);
  auto outcome = rt::test::run_within(rt_, running->outcome.wait());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, acp::GeminiAcpOutcomeKind::Completed);
  EXPECT_EQ(front_end_->count("quillbark://gemini-acp-fallback"), 0u);
}

}  // namespace
}  // namespace qb::agents
