// Copilot CLI, pinned, offline with its own model provider settings, against
// our fake server in each of the three wire formats it can speak.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interop/interop.h"

namespace qb::test::interop {
namespace {

struct ProviderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // besides the base URL
  const char* base_suffix;
  const char* path;
};

class CopilotCliTest : public AgentCliTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(CopilotCliTest, ReportsTheScriptedReplyAsAnAssistantMessage) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  const auto& provider = GetParam();
  server_.enqueue(fake::Reply::say("Hi there, from the script."));
  std::vector<std::pair<std::string, std::string>> env = {
      {"COPILOT_HOME", (sandbox_.home() / ".copilot").string()},
      {"COPILOT_OFFLINE", "true"},
      {"COPILOT_AUTO_UPDATE", "false"},
      {"COPILOT_PROVIDER_BASE_URL", server_.base_url() + provider.base_suffix},
      {"COPILOT_PROVIDER_API_KEY", "sk-test-copilot"},
      {"COPILOT_MODEL", "fake-model"},
  };
  env.insert(env.end(), provider.env.begin(), provider.env.end());

  auto output = run(sandbox_.command(
      program, {"-p", "Say hello", "--output-format", "json", "--no-auto-update"}, env));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* message =
      find_line(lines, [](const json::object& l) { return l.at("type") == "assistant.message"; });
  ASSERT_NE(message, nullptr) << output.out;
  EXPECT_EQ(text_at(*message, "/data/content"), "Hi there, from the script.");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("type"), "result");
  EXPECT_EQ(lines.back().at("exitCode"), 0);

  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, provider.path);
  const std::string key = calls[0].header("authorization").empty()
                              ? calls[0].header("x-api-key")
                              : calls[0].header("authorization");
  EXPECT_NE(key.find("sk-test-copilot"), std::string::npos);
  EXPECT_NE(calls[0].body.find("Say hello"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, CopilotCliTest,
    ::testing::Values(
        ProviderCase{"ChatCompletions", {}, "/v1", "/v1/chat/completions"},
        ProviderCase{
            "Responses", {{"COPILOT_PROVIDER_WIRE_API", "responses"}}, "/v1", "/v1/responses"},
        ProviderCase{
            "Anthropic",
            {{"COPILOT_PROVIDER_TYPE", "anthropic"}, {"COPILOT_MODEL", "claude-sonnet-4.5"}},
            "",
            "/v1/messages"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::test::interop
