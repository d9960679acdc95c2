// Claude Code, pinned, in `-p --output-format stream-json` mode against our
// fake Anthropic server.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interop/interop.h"

namespace qb::test::interop {
namespace {

class ClaudeCodeTest : public AgentCliTest {
 protected:
  process::Command claude(const std::filesystem::path& program, std::vector<std::string> args) {
    std::vector<std::string> all = {"-p"};
    all.insert(all.end(), args.begin(), args.end());
    for (const char* flag : {"--output-format", "stream-json", "--verbose"}) all.emplace_back(flag);
    return sandbox_.command(program, std::move(all),
                            {
                                {"ANTHROPIC_BASE_URL", server_.base_url()},
                                {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
                                // A failed call is reported at once, not retried for minutes.
                                {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                {"DISABLE_TELEMETRY", "1"},
                                {"DISABLE_ERROR_REPORTING", "1"},
                                {"DISABLE_AUTOUPDATER", "1"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            });
  }
};

// The text blocks of the newest user message of a Messages request.
std::vector<std::string> last_user_texts(const json::value& request) {
  std::vector<std::string> texts;
  const auto& messages = request.at("messages").as_array();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->at("role") != "user") continue;
    const auto& content = it->at("content");
    if (content.is_string()) return {std::string(content.get_string())};
    for (const auto& block : content.as_array())
      if (block.at("type") == "text") texts.emplace_back(block.at("text").as_string());
    break;
  }
  return texts;
}

TEST_F(ClaudeCodeTest, StreamsTheScriptedTextReplyAndSendsOneMessagesRequest) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.enqueue(fake::Reply::say("Hi there, from the script."));

  auto output = run(claude(program, {"Say hello"}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  EXPECT_EQ(lines.front().at("type"), "system");
  EXPECT_EQ(lines.front().at("subtype"), "init");
  const std::string session = text_at(lines.front(), "/session_id");
  EXPECT_FALSE(session.empty());
  const auto* assistant = find_line(lines, [](const json::object& l) {
    return l.at("type") == "assistant" &&
           text_at(l, "/message/content/0/text") == "Hi there, from the script.";
  });
  EXPECT_NE(assistant, nullptr) << output.out;
  const auto& result = lines.back();
  EXPECT_EQ(result.at("type"), "result");
  EXPECT_EQ(result.at("subtype"), "success");
  EXPECT_EQ(result.at("is_error"), false);
  EXPECT_EQ(result.at("result"), "Hi there, from the script.");
  EXPECT_EQ(text_at(result, "/session_id"), session);

  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/v1/messages");
  EXPECT_EQ(call.header("x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(call.header("anthropic-version"), "2023-06-01");
  const auto body = call.json();
  ASSERT_TRUE(body.is_object()) << call.body.substr(0, 500);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_TRUE(body.at("model").is_string());
  EXPECT_THAT(last_user_texts(body), ::testing::Contains("Say hello"));
}

TEST_F(ClaudeCodeTest, RunsAScriptedToolCallAndSendsItsResultBack) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.enqueue(fake::Reply::call(
      "Bash", R"({"command":"echo from-the-tool","description":"Say it"})", "toolu_scripted_1"));
  server_.enqueue(fake::Reply::say("The tool ran."));

  auto output = run(claude(program, {"Run the tool", "--allowedTools", "Bash(echo *)"}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* tool_result = find_line(lines, [](const json::object& l) {
    return l.at("type") == "user" &&
           text_at(l, "/message/content/0/tool_use_id") == "toolu_scripted_1";
  });
  ASSERT_NE(tool_result, nullptr) << output.out;
  EXPECT_EQ(text_at(*tool_result, "/message/content/0/content"), "from-the-tool");
  EXPECT_EQ(lines.back().at("result"), "The tool ran.");

  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 2u);
  const auto second = calls[1].json();
  const auto& messages = second.at("messages").as_array();
  const auto& returned = messages.back().at("content").as_array();
  const auto result_block = std::ranges::find_if(
      returned, [](const json::value& b) { return b.at("type") == "tool_result"; });
  ASSERT_NE(result_block, returned.end()) << calls[1].body.substr(0, 2000);
  EXPECT_EQ(result_block->at("tool_use_id"), "toolu_scripted_1");
}

TEST_F(ClaudeCodeTest, ReportsAnApiErrorAsAFailedResult) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::error(401, "invalid x-api-key"));

  auto output = run(claude(program, {"Say hello"}));

  EXPECT_EQ(output.status.code, 1) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  const auto& result = lines.back();
  EXPECT_EQ(result.at("type"), "result");
  EXPECT_EQ(result.at("is_error"), true);
  EXPECT_EQ(result.at("api_error_status"), 401);
  EXPECT_EQ(result.at("terminal_reason"), "api_error");
  EXPECT_EQ(server_.model_requests().size(), 1u);
}

}  // namespace
}  // namespace qb::test::interop
