// Gemini CLI, pinned, in `-p --output-format stream-json` mode against our fake
// Gemini API server.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "interop/interop.h"

namespace qb::test::interop {
namespace {

// Runs the CLI headless in a sandbox and compares what it prints with what it sent to the model
// server. The helper writes the settings and builds the command, and each test scripts the server
// before it runs that command. One test follows a plain text answer from the script to the output
// lines; the other follows a function call through the CLI's own tool and back into the next model
// request.
class GeminiCliTest : public AgentCliTest {
 protected:
  process::Command gemini(const std::filesystem::path& program, std::vector<std::string> args) {
    // Headless runs need the kind of sign-in chosen in the settings; an API
    // key alone is not enough.
    const auto settings = sandbox_.home() / ".gemini";
    std::filesystem::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    // The caller's arguments go straight after -p, so the first of them has to be the prompt:
    // {"Say hello"} gives -p "Say hello" -m gemini-2.5-flash and so on. With an empty list, -m
    // would land where the prompt belongs.
    std::vector<std::string> all = {"-p"};
    all.insert(all.end(), args.begin(), args.end());
    // A named model skips the router's classifier call; --skip-trust the
    // trusted-folder check, which ends a headless run.
    for (const char* flag :
         {"-m", "gemini-2.5-flash", "--skip-trust", "--output-format", "stream-json"})
      all.emplace_back(flag);
    return sandbox_.command(
        program, std::move(all),
        {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}});
  }
};

TEST_F(GeminiCliTest, StreamsTheScriptedReplyAsAssistantDeltas) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Hi there, from the script."));

  auto output = run(gemini(program, {"Say hello"}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  EXPECT_EQ(lines.front().at("type"), "init");
  EXPECT_EQ(lines.front().at("model"), "gemini-2.5-flash");
  std::string said;
  // The answer may arrive in several pieces, so the assistant's pieces are joined in order before
  // comparing. Messages with another role are skipped, or the prompt could end up in the text.
  for (const auto& line : lines)
    if (line.at("type") == "message" && text_at(line, "/role") == "assistant")
      said += text_at(line, "/content");
  EXPECT_EQ(said, "Hi there, from the script.");
  EXPECT_EQ(lines.back().at("type"), "result");
  EXPECT_EQ(lines.back().at("status"), "success");

  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(calls[0].header("x-goog-api-key"), "test-gemini-key");
  EXPECT_NE(calls[0].body.find("Say hello"), std::string::npos);
}

TEST_F(GeminiCliTest, RunsAScriptedFunctionCallAndSendsItsResponseBack) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  // The file's name appears in neither the prompt nor the scripted replies, so finding it in the
  // response below shows that the tool really read the work folder.
  std::ofstream(sandbox_.work() / "marker.txt") << "here";
  server_.enqueue(fake::Reply::call("list_directory", R"({"dir_path":"."})"));
  server_.set_fallback(fake::Reply::say("Listed."));

  auto output = run(gemini(program, {"List the folder"}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* used =
      find_line(lines, [](const json::object& l) { return l.at("type") == "tool_use"; });
  ASSERT_NE(used, nullptr) << output.out;
  EXPECT_EQ(text_at(*used, "/tool_name"), "list_directory");
  const auto* result =
      find_line(lines, [](const json::object& l) { return l.at("type") == "tool_result"; });
  ASSERT_NE(result, nullptr) << output.out;
  EXPECT_EQ(text_at(*result, "/status"), "success");
  EXPECT_EQ(lines.back().at("status"), "success");

  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  // Kept in a local because the two references below point into it.
  const auto second = calls[1].json();
  const auto& contents = second.at("contents").as_array();
  // The conversation grows at its end, so the tool's answer to the scripted call is looked for in
  // the last entry of the second request.
  const auto& response = contents.back().at("parts").as_array().front();
  ASSERT_TRUE(response.as_object().contains("functionResponse")) << calls[1].body.substr(0, 2000);
  EXPECT_EQ(text_at(response, "/functionResponse/name"), "list_directory");
  EXPECT_NE(serialize(response).find("marker.txt"), std::string::npos);
}

}  // namespace
}  // namespace qb::test::interop
