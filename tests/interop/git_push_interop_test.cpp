// Claude Code, pinned, pushes the project through the studio's git_push tool:
// the commit goes through the real capability bridge and the workspace's
// sync to our HTTPS git server, with the connected token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capability/bridge_server.h"
#include "capability/capability_state.h"
#include "capability/git_tools.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "quillbark-mcp/mcp_child.h"
#include "support/git_https_server.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "workspace/git/agent_git_tools.h"

namespace qb::test::interop {
namespace {

// A scripted model reply makes Claude call the tool; Claude's MCP child carries the call over the
// bridge to the installed git tools, which push to the local server. The tools are installed
// before the bridge starts, and cleared once it has stopped.
TEST_F(AgentCliTest, ClaudeCodePushesTheBoundRepositoryThroughTheStudio) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  TempDir data;
  TempDir git_home;
  // With an empty home and no system config, git can't pick up the machine's own credential
  // helpers, hooks or signing settings.
  ScopedEnv home("HOME", git_home.path().string());
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  GitHttpsServer git_server;
  ScopedEnv web_base("QUILLBARK_GITHUB_WEB_BASE", git_server.base());
  const std::string url = git_server.add_repo("owner/game", true);
  GitRepo game;
  game.write("index.html", "<p>game</p>\n");
  const std::string head = game.commit_all("first");
  game.git({"remote", "add", "origin", url});

  ASSERT_TRUE(db::migrate_database(data / "quillbark.db"));
  db::PoolHandle pool{db::PoolOptions{.path = data / "quillbark.db"}};
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) {
    // Nothing in this test answers a permission request, so the project is put at the autonomous
    // level.
    return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'Game', '" +
                  game.root().string() + "');" +
                  "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', "
                  "'autonomous')");
  }));
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  auto admission = std::make_shared<gsd::GsdAdmission>();
  auto managed = std::make_shared<ManagedState>();
  ASSERT_TRUE(managed->put(registry));
  ASSERT_TRUE(managed->put(admission));
  managed->seal();

  // The user pulled or pushed once from the studio: the binding is on record.
  const auto store = data / "quillbark.json";
  // The temporary stream closes at the end of this statement, so the binding is on disk before a
  // tool reads it.
  std::ofstream(store) << R"({"workspace.gitRepoBinding":{"p1":"owner/game"}})";
  auto setup = [&] {
    workspace_git::FooterSetup made;
    made.data_dir = data / "local";
    made.store_file = store;
    // The coroutine reads the token from the closure, not from its own frame, so the closure must
    // outlive the task.
    made.token_source = [token = git_server.token()]()
        -> rt::Task<Result<std::optional<std::string>>> { co_return token; };
    made.runner = [ca = git_server.ca_file()](git::net::GitNetCommand command)
        -> rt::Task<Result<git::net::NetRunOutcome>> {
      // Git checks the server's certificate against this CA file; the command is otherwise run as
      // usual.
      command.set.emplace_back("GIT_SSL_CAINFO", ca);
      co_return co_await git::net::ordinary_net_runner(std::move(command));
    };
    return made;
  };
  capability::install_git_tools(workspace_git::agent_git_tools(admission, registry, setup));

  auto state = std::make_shared<capability::CapabilityState>();
  capability::BridgeStartOptions options;
  options.handoff_place = [&]() -> Result<capability::HandoffPlace> {
    return capability::HandoffPlace{data / "run", {data.path()}};
  };
  auto bridge = capability::start_capability_bridge(state, managed, options);
  ASSERT_TRUE(bridge) << bridge.error().message();
  // The scripted call passes empty arguments, so it is this bearer that ties the push to p1.
  const std::string bearer = state->mint_session_bearer("session-1", "p1");

  // Replies are served in order: the tool call first, then the closing words once Claude has sent
  // the tool's result back. The id finds that result in the output below.
  server_.enqueue(fake::Reply::call("mcp__quillbark__git_push", "{}", "toolu_push_1"));
  server_.enqueue(fake::Reply::say("Pushed."));
  json::object servers_config;
  // This key must match the middle part of mcp__quillbark__git_push, in both the scripted call and
  // the allowed tools.
  servers_config["quillbark"] =
      json::object{{"type", "stdio"},
                   {"command", mcp::test::mcp_program().string()},
                   {"args", json::array{}},
                   {"env", json::object{{"QUILLBARK_BRIDGE_PORT", std::to_string((*bridge)->port())},
                                        {"QUILLBARK_BRIDGE_BEARER", bearer}}}};
  const std::string config = json::serialize(json::object{{"mcpServers", servers_config}});
  auto output = run(sandbox_.command(
      program,
      {"-p", "Push my game.", "--output-format", "stream-json", "--verbose", "--mcp-config", config,
       "--strict-mcp-config", "--allowedTools", "mcp__quillbark__git_push"},
      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  (*bridge)->stop();
  // The installed setup refers to locals of this test. It is dropped ahead of the assertions,
  // since a failing ASSERT returns at once.
  capability::install_git_tools({});

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* result = find_line(lines, [](const json::object& l) {
    return l.at("type") == "user" &&
           text_at(l, "/message/content/0/tool_use_id") == "toolu_push_1";
  });
  ASSERT_NE(result, nullptr) << output.out;
  const std::string text = json::serialize(*result);
  // The tool's answer is JSON held in a string, so serializing the line escapes its quotes:
  // "ok":true is found as \"ok\":true.
  EXPECT_NE(text.find(R"(\"ok\":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"repo\":\"owner/game\")"), std::string::npos) << text;
  // The server's own branch shows that the push arrived, whatever the tool reported, and that it
  // is the very commit made above.
  EXPECT_EQ(run_git_in(git_server.repo_dir("owner/game"), {"rev-parse", "main"}).out, head);
  EXPECT_EQ(text.find(git_server.token()), std::string::npos);
}

}  // namespace
}  // namespace qb::test::interop
