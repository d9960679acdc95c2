// Gemini CLI, pinned, with our quillbark-mcp as its MCP server: it calls ping
// in one turn and ends with the tool's answer.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

// Scripts both ends of a tool call, the model's replies and the bridge's answer, then lets the CLI
// run once between them. The settings file written into the sandbox home is what leads the CLI to
// the tool server, and its environment leads that server to the bridge. The same call is then
// checked in the CLI's output lines, in the second model request and in the request the bridge
// received.
TEST_F(AgentCliTest, GeminiCliCallsPingThroughOurToolServer) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  mcp::test::ScriptedBridge bridge(
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}});
  // Gemini CLI offers MCP tools to the model as mcp_<server>_<tool>.
  server_.enqueue(fake::Reply::call("mcp_quillbark_ping", "{}", "call_ping_1"));
  server_.enqueue(fake::Reply::say("Quillbark answered."));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));

  const auto settings = sandbox_.home() / ".gemini";
  std::filesystem::create_directories(settings);
  json::object servers;
  // The port is known once the bridge exists, so the bridge is built before these settings. The
  // bearer given here must match the authorization checked at the end.
  servers["quillbark"] =
      json::object{{"command", mcp::test::mcp_program().string()},
                   {"args", json::array{}},
                   {"trust", true},
                   {"env", json::object{{"QUILLBARK_BRIDGE_PORT", std::to_string(bridge.port())},
                                        {"QUILLBARK_BRIDGE_BEARER", "bearer-1"}}}};
  json::object config = {
      {"security", json::object{{"auth", json::object{{"selectedType", "gemini-api-key"}}}}},
      {"privacy", json::object{{"usageStatisticsEnabled", false}}},
      {"telemetry", json::object{{"enabled", false}}},
      {"general", json::object{{"disableAutoUpdate", true}, {"disableUpdateNag", true}}},
      {"mcpServers", servers}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // CLI starts.
  std::ofstream(settings / "settings.json") << json::serialize(config);

  auto output = run(sandbox_.command(
      program,
      {"-p", "Check the studio", "-m", "gemini-2.5-flash", "--skip-trust", "--output-format",
       "stream-json", "--yolo"},
      {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  const auto calls = server_.model_requests();
  // The first request offers the tool and the second carries its result; both are indexed below,
  // hence the fatal check.
  ASSERT_GE(calls.size(), 2u) << output.out;
  EXPECT_NE(calls[0].body.find(R"("name":"mcp_quillbark_ping")"), std::string::npos);
  const auto* used = find_line(lines, [](const json::object& l) {
    return l.at("type") == "tool_result" && text_at(l, "/status") == "success";
  });
  EXPECT_NE(used, nullptr) << output.out;
  // The word pong occurs in the bridge's scripted result and not in the prompt or the model's
  // replies, so finding it here shows the result reached the model.
  EXPECT_NE(calls[1].body.find("pong"), std::string::npos) << calls[1].body.substr(0, 3000);
  EXPECT_EQ(lines.back().at("type"), "result");
  EXPECT_EQ(lines.back().at("status"), "success");
  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u) << output.out;
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[0].authorization, "Bearer bearer-1");
}

}  // namespace
}  // namespace qb::test::interop
