// Claude Code, pinned, with our quillbark-mcp as its stdio MCP server: it
// lists our tools, calls ping in one turn and gets the studio's answer back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

TEST_F(AgentCliTest, ClaudeCodeCallsPingThroughOurToolServer) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  mcp::test::ScriptedBridge bridge(
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}});
  server_.enqueue(fake::Reply::call("mcp__quillbark__ping", "{}", "toolu_ping_1"));
  server_.enqueue(fake::Reply::say("Quillbark answered."));

  json::object servers;
  servers["quillbark"] =
      json::object{{"type", "stdio"},
                   {"command", mcp::test::mcp_program().string()},
                   {"args", json::array{}},
                   {"env", json::object{{"QUILLBARK_BRIDGE_PORT", std::to_string(bridge.port())},
                                        {"QUILLBARK_BRIDGE_BEARER", "bearer-1"}}}};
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
  // The init line lists our tools under the server's name.
  const auto& tools = lines.front().at("tools").as_array();
  EXPECT_NE(std::ranges::find(tools, json::value("mcp__quillbark__ping")), tools.end())
      << output.out.substr(0, 3000);
  const auto* result = find_line(lines, [](const json::object& l) {
    return l.at("type") == "user" && text_at(l, "/message/content/0/tool_use_id") == "toolu_ping_1";
  });
  ASSERT_NE(result, nullptr) << output.out;
  EXPECT_NE(json::serialize(*result).find(R"(\"pong\":true)"), std::string::npos)
      << json::serialize(*result);
  EXPECT_EQ(lines.back().at("result"), "Quillbark answered.");

  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[0].authorization, "Bearer bearer-1");
}

}  // namespace
}  // namespace qb::test::interop
