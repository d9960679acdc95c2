// Codex, pinned, with our quillbark-mcp as its MCP server: it calls ping in
// one turn and ends with the tool's answer.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

TEST_F(AgentCliTest, CodexCallsPingThroughOurToolServer) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  mcp::test::ScriptedBridge bridge(
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}});
  // Codex offers each MCP server's tools as one namespace, mcp__<server>.
  server_.enqueue(fake::Reply::call("mcp__quillbark/ping", "{}", "call_ping_1"));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));

  const auto codex_home = sandbox_.home() / ".codex";
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n\n"
      << "[model_providers.fake]\nname = \"Fake\"\nbase_url = \"" << server_.base_url()
      << "/v1\"\nenv_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n\n"
      << "[mcp_servers.quillbark]\ncommand = \"" << mcp::test::mcp_program().string()
      << "\"\nargs = []\nenv = { QUILLBARK_BRIDGE_PORT = \"" << bridge.port()
      << "\", QUILLBARK_BRIDGE_BEARER = \"bearer-1\" }\n";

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
  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u) << output.out;
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[0].authorization, "Bearer bearer-1");
}

}  // namespace
}  // namespace qb::test::interop
