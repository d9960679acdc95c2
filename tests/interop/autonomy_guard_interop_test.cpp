// The autonomous permission decision with the real agent programs against
// the fake model server: in a project at the autonomous level the studio
// answers what the policy grants itself, and what it does not reaches the
// user as a prompt.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/session_handoff.h"
#include "agents/turn_cancel.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

rt::Task<void> autonomy_session_gone(std::shared_ptr<agents::LiveSessions> sessions,
                                     std::string id) {
  for (;;) {
    auto ticket = sessions->removed().ticket();
    if (!sessions->find(id)) co_return;
    co_await sessions->removed().wait(ticket);
  }
}

class AutonomyGuardInterop : public AgentCliTest {
 protected:
  AutonomyGuardInterop() {
    shell_->managed.put(gate_);
    shell_->managed.put(agents_);
    shell_->managed.put(registry_);
    commands::register_agents_commands(table_);
    gate_->engine_enabled.store(true);
  }

  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    const std::string work = sandbox_.work().string();
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', ?1)"));
      TRY(s.bind(1, work));
      TRY(s.run());
      return c.exec(
          "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }

  Answer call(const std::string& name, const std::string& args) {
    return call_command(table_, shell_, name, args);
  }

  std::string start(std::string_view agent) {
    Answer a = call("start_agent_session",
                    "{\"agentId\":\"" + std::string(agent) + "\",\"opts\":{\"projectPath\":\"" +
                        sandbox_.work().string() +
                        "\",\"projectId\":\"p1\",\"initialPrompt\":\"Make the file, then read the "
                        "key\"},\"onEvent\":\"__CHANNEL__:7\"}");
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok) return "";
    return std::string(json::parse(a.json).as_object().at("sessionId").as_string());
  }

  // Every permission request the channel carried so far.
  std::vector<events::PermissionRequest> asked() const {
    std::vector<events::PermissionRequest> out;
    for (const auto& message : shell_->messages(7))
      if (auto e = events::deserialize_agent_event(message);
          e && std::holds_alternative<events::PermissionRequest>(*e))
        out.push_back(std::get<events::PermissionRequest>(*e));
    return out;
  }

  template <class T>
  bool wait_for_event() {
    auto seen = [&](const std::vector<std::string>& messages) {
      for (const auto& m : messages)
        if (auto e = events::deserialize_agent_event(m); e && std::holds_alternative<T>(*e))
          return true;
      return false;
    };
    return shell_->wait_for(7, seen, 50s);
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  fs::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::optional<GitRepo> repo_;
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(AutonomyGuardInterop, ClaudesInProjectTouchRunsUnaskedAndAKeyReadWaitsForTheUser) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // Wrapped in a shell, so Claude's own edit posture asks instead of running it.
  server_.enqueue(
      fake::Reply::call("Bash", R"({"command":"sh -c 'touch in.txt'"})", "toolu_touch"));
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"cat ~/.ssh/id_rsa"})", "toolu_key"));
  server_.set_fallback(fake::Reply::say("All done."));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  LogCapture log;
  const std::string id = start("claude");
  ASSERT_FALSE(id.empty());

  // The key read reaches the user; the touch before it never did.
  if (!wait_for_event<events::PermissionRequest>()) {
    std::string seen;
    for (const auto& m : shell_->messages(7)) seen += m.substr(0, 300) + "\n";
    FAIL() << "no permission request reached the user\n" << seen << log.text();
  }
  const auto requests = asked();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tool_use_id, "toolu_key");
  EXPECT_TRUE(fs::exists(sandbox_.work() / "in.txt"));
  const std::string deny = R"({"projectId":"p1","toolUseId":"toolu_key","requestId":")" +
                           requests[0].request_id + R"(","decision":"deny"})";
  ASSERT_TRUE(call("deliver_permission_decision", deny).ok);
  ASSERT_TRUE(wait_for_event<events::ResultEvent>());
  rt::test::run_within(rt_, autonomy_session_gone(agents_->sessions, id), 20s);

  const std::string text = log.text();
  EXPECT_NE(text.find("tool_use_id=toolu_touch decision=allow reason_code=in-scope"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tool_use_id=toolu_key decision=prompt reason_code=cred.ssh"),
            std::string::npos)
      << text;
  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].body.find("tool_use_error"), std::string::npos) << calls[1].body;
}

}  // namespace
}  // namespace qb::test::interop
