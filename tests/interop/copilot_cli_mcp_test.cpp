// Copilot CLI, pinned, with our quillbark-mcp as an added MCP server: it
// calls ping in one turn and ends with the tool's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

TEST_F(AgentCliTest, CopilotCliCallsPingThroughOurToolServer) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  mcp::test::ScriptedBridge bridge(
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}});
  // Copilot CLI offers MCP tools to the model as <server>-<tool>.
  server_.enqueue(fake::Reply::call("quillbark-ping", "{}", "call_ping_1"));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));

  json::object servers;
  servers["quillbark"] =
      json::object{{"type", "local"},
                   {"command", mcp::test::mcp_program().string()},
                   {"args", json::array{}},
                   {"tools", json::array{"*"}},
                   {"env", json::object{{"QUILLBARK_BRIDGE_PORT", std::to_string(bridge.port())},
                                        {"QUILLBARK_BRIDGE_BEARER", "bearer-1"}}}};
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
  const auto lines = json_lines(output.out);
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u) << output.out;
  EXPECT_NE(calls[0].body.find(R"("name":"quillbark-ping")"), std::string::npos);
  EXPECT_NE(calls[1].body.find("pong"), std::string::npos) << calls[1].body.substr(0, 3000);
  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u) << output.out;
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("type"), "result");
  EXPECT_EQ(lines.back().at("exitCode"), 0);
}

}  // namespace
}  // namespace qb::test::interop
