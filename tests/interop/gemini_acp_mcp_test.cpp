// Gemini CLI, pinned, as an ACP agent driven by our ACP client, with our
// quillbark-mcp handed over in session/new: it calls ping in one turn and
// ends with the tool's answer.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <string>

#include "agents/acp/acp_child.h"
#include "agents/acp/acp_turn.h"
#include "agents/acp/json_rpc.h"
#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

using namespace agents::acp;
using namespace boost::asio::experimental::awaitable_operators;

struct Turn {
  std::string stop_reason;
  std::string said;
  int permissions = 0;
};

struct Said {
  std::mutex mutex;
  std::string text;
  std::atomic<int> permissions{0};
};

// Collects what the agent says.
rt::Task<bool> on_update(std::shared_ptr<Said> said, std::string method, json::value params) {
  if (method != "session/update") co_return false;
  const auto& update = params.at("update").as_object();
  if (update.at("sessionUpdate") == "agent_message_chunk") {
    std::lock_guard lock(said->mutex);
    said->text += text_at(update.at("content"), "/text");
  }
  co_return true;
}

// Allows every tool call once.
rt::Task<RpcAnswer> allow_once(std::shared_ptr<Said> said, json::value params) {
  said->permissions.fetch_add(1);
  for (const auto& option : params.at("options").as_array())
    if (option.at("kind") == "allow_once")
      co_return json::value(json::object{
          {"outcome", json::object{{"outcome", "selected"}, {"optionId", option.at("optionId")}}}});
  co_return json::value(json::object{{"outcome", json::object{{"outcome", "cancelled"}}}});
}

rt::Task<std::optional<Turn>> ping_turn(std::shared_ptr<JsonRpcConnection> conn,
                                        std::shared_ptr<Said> said, std::string cwd,
                                        json::array servers) {
  auto init_op = conn->request("initialize", acp_initialize_params());
  auto init = co_await std::move(init_op);
  if (!init) {
    ADD_FAILURE() << render_rpc_error(init.error());
    co_return std::nullopt;
  }
  json::object new_session{{"cwd", cwd}, {"mcpServers", servers}};
  auto created_op = conn->request("session/new", new_session);
  auto created = co_await std::move(created_op);
  if (!created) {
    ADD_FAILURE() << render_rpc_error(created.error());
    co_return std::nullopt;
  }
  const std::string session(created->at("sessionId").as_string());
  json::object prompt{
      {"sessionId", session},
      {"prompt", json::array{json::object{{"type", "text"}, {"text", "Check the studio"}}}}};
  auto answer_op = conn->request("session/prompt", prompt);
  auto answer = co_await std::move(answer_op);
  if (!answer) {
    ADD_FAILURE() << render_rpc_error(answer.error());
    co_return std::nullopt;
  }
  Turn turn;
  turn.stop_reason = text_at(*answer, "/stopReason");
  std::lock_guard lock(said->mutex);
  turn.said = said->text;
  turn.permissions = said->permissions.load();
  co_return turn;
}

rt::Task<std::optional<Turn>> serve_and_ping(std::shared_ptr<JsonRpcConnection> conn,
                                             std::shared_ptr<Said> said, std::string cwd,
                                             json::array servers) {
  auto serve = conn->serve();
  auto work = ping_turn(conn, said, std::move(cwd), std::move(servers));
  auto done = co_await (std::move(serve) || std::move(work));
  co_return std::move(std::get<1>(done));
}

TEST_F(AgentCliTest, GeminiOverAcpCallsPingThroughOurToolServer) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  mcp::test::ScriptedBridge bridge(
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}});
  // Gemini CLI offers MCP tools to the model as mcp_<server>_<tool>.
  server_.enqueue(fake::Reply::call("mcp_quillbark_ping", "{}", "call_ping_1"));
  server_.enqueue(fake::Reply::say("Quillbark answered."));
  server_.set_fallback(fake::Reply::say("Quillbark answered."));

  const auto settings = sandbox_.home() / ".gemini";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
         R"("model":{"name":"gemini-2.5-flash"},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  auto base = sandbox_.command(
      program, {},
      {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}});
  // In a folder it does not trust, Gemini leaves the session's MCP servers out.
  auto child = spawn_acp_child(agents::AcpCommand{program.string(), {"--acp", "--skip-trust"}, {}},
                               AcpSpawnOptions{sandbox_.work(), base.env});
  ASSERT_TRUE(child) << child.error().message();
  auto conn = JsonRpcConnection::make(std::move(*child->stdout_lines),
                                      std::move(*child->stdin_pipe), "quillbark");
  auto said = std::make_shared<Said>();
  conn->on_notification([said](const std::string& method, const json::value& params) {
    return on_update(said, method, params);
  });
  conn->on_request("session/request_permission",
                   [said](json::value params) { return allow_once(said, std::move(params)); });
  // ACP hands environment variables over as a list of name and value.
  json::array servers{json::object{
      {"name", "quillbark"},
      {"command", mcp::test::mcp_program().string()},
      {"args", json::array{}},
      {"env",
       json::array{json::object{{"name", "QUILLBARK_BRIDGE_PORT"},
                                {"value", std::to_string(bridge.port())}},
                   json::object{{"name", "QUILLBARK_BRIDGE_BEARER"}, {"value", "bearer-1"}}}}}};

  auto turn = rt::test::run_within(
      rt_, serve_and_ping(conn, said, sandbox_.work().string(), servers), std::chrono::seconds(50));
  child->child->kill();

  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->stop_reason, "end_turn");
  EXPECT_EQ(turn->said, "Quillbark answered.");
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[0].body.find(R"("name":"mcp_quillbark_ping")"), std::string::npos);
  EXPECT_NE(calls[1].body.find("pong"), std::string::npos) << calls[1].body.substr(0, 3000);
  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[0].authorization, "Bearer bearer-1");
}

}  // namespace
}  // namespace qb::test::interop
