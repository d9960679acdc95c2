// Claude Code, pinned, asks the studio through our tool server whether the
// game's dev server runs: the answer comes from the studio's real registry
// through the real capability bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capability/bridge_server.h"
#include "capability/capability_state.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "play/dev_server/dev_server.h"
#include "play/dev_server/static_server.h"
#include "quillbark-mcp/mcp_child.h"

namespace qb::test::interop {
namespace {

TEST_F(AgentCliTest, ClaudeCodeReadsTheRunningDevServerThroughTheStudio) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  TempDir data;
  TempDir game;
  std::ofstream(game / "index.html") << "<p>game</p>";
  ASSERT_TRUE(db::migrate_database(data / "quillbark.db"));
  db::PoolHandle pool{db::PoolOptions{.path = data / "quillbark.db"}};
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) {
    return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'Game', '" +
                  game.path().string() + "')");
  }));
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  auto servers = std::make_shared<play::DevServerState>();
  auto managed = std::make_shared<ManagedState>();
  ASSERT_TRUE(managed->put(registry));
  ASSERT_TRUE(managed->put(servers));
  managed->seal();

  // A server that answers on its port, registered as Play registers one.
  auto site = play::start_static_site_server(game.path());
  ASSERT_TRUE(site) << site.error().message();
  const std::uint16_t port = site->port;
  servers->insert(play::DevServerEntry{.static_site = std::move(site->handle),
                                       .server_id = "vite-1", .framework = "vite",
                                       .project_path = game.path(),
                                       .workspace_root = std::nullopt,
                                       .job = std::make_shared<play::ServerJob>(),
                                       .port = port});

  auto state = std::make_shared<capability::CapabilityState>();
  capability::BridgeStartOptions options;
  options.handoff_place = [&]() -> Result<capability::HandoffPlace> {
    return capability::HandoffPlace{data / "run", {data.path()}};
  };
  auto bridge = capability::start_capability_bridge(state, managed, options);
  ASSERT_TRUE(bridge) << bridge.error().message();
  const std::string bearer = state->mint_session_bearer("session-1", "p1");

  server_.enqueue(fake::Reply::call("mcp__quillbark__dev_server_status", "{}", "toolu_status_1"));
  server_.enqueue(fake::Reply::say("The server runs."));
  json::object servers_config;
  servers_config["quillbark"] =
      json::object{{"type", "stdio"},
                   {"command", mcp::test::mcp_program().string()},
                   {"args", json::array{}},
                   {"env", json::object{{"QUILLBARK_BRIDGE_PORT", std::to_string((*bridge)->port())},
                                        {"QUILLBARK_BRIDGE_BEARER", bearer}}}};
  const std::string config = json::serialize(json::object{{"mcpServers", servers_config}});
  auto output = run(sandbox_.command(
      program,
      {"-p", "Is the game running?", "--output-format", "stream-json", "--verbose", "--mcp-config",
       config, "--strict-mcp-config", "--allowedTools", "mcp__quillbark__dev_server_status"},
      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  (*bridge)->stop();

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* result = find_line(lines, [](const json::object& l) {
    return l.at("type") == "user" &&
           text_at(l, "/message/content/0/tool_use_id") == "toolu_status_1";
  });
  ASSERT_NE(result, nullptr) << output.out;
  const std::string text = json::serialize(*result);
  EXPECT_NE(text.find(R"(\"running\":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"port\":)" + std::to_string(port)), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"portResponding\":true)"), std::string::npos) << text;
  EXPECT_EQ(lines.back().at("result"), "The server runs.");
}

}  // namespace
}  // namespace qb::test::interop
