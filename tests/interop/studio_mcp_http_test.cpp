// Claude Code, Codex and Copilot CLI, pinned, with the studio's own /mcp
// endpoint as their MCP server over streamable HTTP: each lists our tools,
// calls ping in one turn with the session's bearer in its Authorization
// header, and gets the bridge's answer back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capability/mcp_http.h"
#include "interop/interop.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

class StudioMcpHttpTest : public AgentCliTest {
 protected:
  void SetUp() override {
    AgentCliTest::SetUp();
    auto host = capability::start_mcp_http_host(bridge_.port());
    ASSERT_TRUE(host) << host.error().message();
    host_ = *host;
  }
  void TearDown() override {
    if (host_) host_->stop();
    AgentCliTest::TearDown();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(host_->port()) + "/mcp"; }

  // The one ping reached the bridge with the bearer the agent was given.
  void expect_one_ping() {
    const auto seen = bridge_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/invoke");
    EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
    EXPECT_EQ(seen[0].authorization, "Bearer bearer-1");
  }

  mcp::test::ScriptedBridge bridge_{
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}}};
  std::shared_ptr<capability::McpHttpHost> host_;
};

TEST_F(StudioMcpHttpTest, ClaudeCodeCallsPingThroughTheStudioEndpoint) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.enqueue(fake::Reply::call("mcp__quillbark__ping", "{}", "toolu_ping_1"));
  server_.enqueue(fake::Reply::say("Quillbark answered."));
  json::object servers;
  servers["quillbark"] =
      json::object{{"type", "http"},
                   {"url", url()},
                   {"headers", json::object{{"Authorization", "Bearer bearer-1"}}}};
  const std::string config = json::serialize(json::object{{"mcpServers", servers}});

  auto output = run(sandbox_.command(
      program,
      {"-p", "Check the studio", "--output-format", "stream-json", "--verbose", "--mcp-config",
       config, "--strict-mcp-config", "--allowedTools", "mcp__quillbark__ping"},
      {
          {"ANTHROPIC_BASE_URL", server_.base_url()},
          {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
          {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
          {"CLAUDE_CODE_MAX_RETRIES", "0"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      }));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  const auto& tools = lines.front().at("tools").as_array();
  EXPECT_NE(std::ranges::find(tools, json::value("mcp__quillbark__ping")), tools.end())
      << output.out.substr(0, 3000);
  EXPECT_NE(std::ranges::find(tools, json::value("mcp__quillbark__art_request")), tools.end());
  const auto* result = find_line(lines, [](const json::object& l) {
    return l.at("type") == "user" && text_at(l, "/message/content/0/tool_use_id") == "toolu_ping_1";
  });
  ASSERT_NE(result, nullptr) << output.out;
  EXPECT_NE(json::serialize(*result).find(R"(\"pong\":true)"), std::string::npos)
      << json::serialize(*result);
  EXPECT_EQ(lines.back().at("result"), "Quillbark answered.");
  expect_one_ping();
}

TEST_F(StudioMcpHttpTest, CodexCallsPingThroughTheStudioEndpoint) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.enqueue(fake::Reply::call("mcp__quillbark/ping", "{}", "call_ping_1"));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));
  const auto codex_home = sandbox_.home() / ".codex";
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n\n"
      << "[model_providers.fake]\nname = \"Fake\"\nbase_url = \"" << server_.base_url()
      << "/v1\"\nenv_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n\n"
      << "[mcp_servers.quillbark]\nurl = \"" << url() << "\"\n"
      << "[mcp_servers.quillbark.http_headers]\nAuthorization = \"Bearer bearer-1\"\n";

  auto output = run(sandbox_.command(
      program,
      {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
       "Check the studio"},
      {{"CODEX_HOME", codex_home.string()}, {"FAKE_OPENAI_API_KEY", "sk-test-openai"}}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* item = find_line(lines, [](const json::object& l) {
    return l.at("type") == "item.completed" && text_at(l, "/item/type") == "mcp_tool_call";
  });
  ASSERT_NE(item, nullptr) << output.out;
  EXPECT_EQ(text_at(*item, "/item/tool"), "ping") << json::serialize(*item);
  EXPECT_NE(json::serialize(*item).find("pong"), std::string::npos) << json::serialize(*item);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("type"), "turn.completed") << output.out;
  expect_one_ping();
}

TEST_F(StudioMcpHttpTest, CopilotCliCallsPingThroughTheStudioEndpoint) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  server_.enqueue(fake::Reply::call("quillbark-ping", "{}", "call_ping_1"));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));
  json::object servers;
  servers["quillbark"] =
      json::object{{"type", "http"},
                   {"url", url()},
                   {"headers", json::object{{"Authorization", "Bearer bearer-1"}}},
                   {"tools", json::array{"*"}}};
  const std::string config = json::serialize(json::object{{"mcpServers", servers}});

  auto output =
      run(sandbox_.command(program,
                           {"-p", "Check the studio", "--output-format", "json", "--no-auto-update",
                            "--additional-mcp-config", config, "--allow-all-tools"},
                           {
                               {"COPILOT_HOME", (sandbox_.home() / ".copilot").string()},
                               {"COPILOT_OFFLINE", "true"},
                               {"COPILOT_AUTO_UPDATE", "false"},
                               {"COPILOT_PROVIDER_BASE_URL", server_.base_url() + "/v1"},
                               {"COPILOT_PROVIDER_API_KEY", "sk-test-copilot"},
                               {"COPILOT_MODEL", "fake-model"},
                           }));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u) << output.out;
  EXPECT_NE(calls[0].body.find(R"("name":"quillbark-ping")"), std::string::npos);
  EXPECT_NE(calls[1].body.find("pong"), std::string::npos) << calls[1].body.substr(0, 3000);
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("type"), "result");
  EXPECT_EQ(lines.back().at("exitCode"), 0);
  expect_one_ping();
}

}  // namespace
}  // namespace qb::test::interop
