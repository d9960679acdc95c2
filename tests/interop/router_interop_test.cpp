// agent_send_message_by_project through the real command table against a
// real Claude Code chat and the fake model server: a send without a target
// role reaches the model word for word; while a run is live a plain send is
// held in the project's queue (row and mirror) until it is cancelled.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/user_input_queue.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

// The text blocks of the user's messages in a model request.
std::vector<std::string> request_user_texts(const std::string& body) {
  std::vector<std::string> texts;
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return texts;
  const auto* messages = value.as_object().if_contains("messages");
  if (!messages || !messages->is_array()) return texts;
  for (const auto& m : messages->as_array()) {
    const auto* role = m.as_object().if_contains("role");
    if (!role || *role != "user") continue;
    const auto& content = m.as_object().at("content");
    if (content.is_string()) {
      texts.emplace_back(content.as_string());
      continue;
    }
    for (const auto& block : content.as_array())
      if (const auto* text = block.as_object().if_contains("text"); text && text->is_string())
        texts.emplace_back(text->as_string());
  }
  return texts;
}

class RouterInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    const std::string work = sandbox_.work().string();
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', ?1)"));
      TRY(s.bind(1, work));
      return s.run();
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    ASSERT_TRUE(queues_->seed_pool(pool_));
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    ASSERT_TRUE(shell_->managed.put(queues_));
    pipeline::register_pipeline_services(shell_->managed, services_);
    commands::register_agents_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    events::attach_sink(sink_);
  }
  void TearDown() override { events::detach_sink(sink_.get()); }

  Answer call(const std::string& name, const std::string& args) {
    return call_command(table_, shell_, name, args);
  }
  std::string text(const std::string& sql) { return pool_text(pool_, sql); }

  // A Claude chat of project p1, the project's pooled session.
  std::string start_pooled_claude(const std::filesystem::path& program) {
    launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url()));
    Answer a = call("start_agent_session",
                    R"({"agentId":"claude","opts":{"projectPath":")" + sandbox_.work().string() +
                        R"(","projectId":"p1"},"onEvent":"__CHANNEL__:7"})");
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok) return "";
    std::string id(boost::json::parse(a.json).as_object().at("sessionId").as_string());
    agents_->pool.members.push_back({"p1", id, {}, false});
    return id;
  }

  bool result_reached_channel() {
    return shell_->wait_for(
        7,
        [](const std::vector<std::string>& messages) {
          for (const auto& m : messages)
            if (auto e = events::deserialize_agent_event(m);
                e && std::holds_alternative<events::ResultEvent>(*e))
              return true;
          return false;
        },
        50s);
  }

  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [event, payload] : sink_->snapshot())
      if (event == name) out.push_back(payload);
    return out;
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  std::filesystem::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::optional<GitRepo> repo_;
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<pipeline::UserInputQueues> queues_ =
      std::make_shared<pipeline::UserInputQueues>();
  pipeline::PipelineServices services_ = pipeline::make_pipeline_services();
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  cmd::CommandTable table_;
};

TEST_F(RouterInterop, ASingleAgentSendReachesClaudeWordForWordAndALiveRunQueuesAPlainSend) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Done."));
  const std::string id = start_pooled_claude(program);
  ASSERT_FALSE(id.empty());

  const std::string message = "Paint the moon teal, add 3 stars & keep the [Capture] idea?";
  Answer sent = call("agent_send_message_by_project",
                     R"({"projectId":"p1","message":")" + message + R"("})");
  ASSERT_TRUE(sent.ok) << sent.json;
  ASSERT_TRUE(server_.wait_for_model_requests(1, 50s));
  const std::vector<std::string> texts = request_user_texts(server_.model_requests()[0].body);
  EXPECT_NE(std::find(texts.begin(), texts.end(), message), texts.end())
      << ::testing::PrintToString(texts);
  ASSERT_TRUE(result_reached_channel());
  EXPECT_EQ(text("SELECT count(*) FROM state_digest"), "0");

  // A run is live on the project's session: a plain send waits in the queue.
  services_.live->with_entry("p1", [&](agents::ActivePipeline& e) {
    agents::RunningRoleTurn turn;
    turn.session_id = id;
    turn.role = RoleId::coder();
    e.turns.push_back(turn);
  });
  Answer queued = call("agent_send_message_by_project",
                       R"({"projectId":"p1","message":"also add sound","targetRole":"coder"})");
  ASSERT_TRUE(queued.ok) << queued.json;
  EXPECT_EQ(text("SELECT body FROM user_input_queue WHERE project_id = 'p1'"), "also add sound");
  const std::string item = text("SELECT item_id FROM user_input_queue");
  const auto mirrors = events_named("quillbark://queue-mirror");
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0], R"({"projectId":"p1","items":[{"id":")" + item +
                            R"(","preview":"also add sound","restored":false}],"saved":true})");

  Answer cancelled =
      call("agent_queue_cancel", R"({"projectId":"p1","itemId":")" + item + R"("})");
  ASSERT_TRUE(cancelled.ok) << cancelled.json;
  EXPECT_EQ(text("SELECT count(*) FROM user_input_queue"), "0");
  EXPECT_EQ(events_named("quillbark://queue-mirror").back(),
            R"({"projectId":"p1","items":[],"saved":true})");
  // The queued text never went to the model.
  EXPECT_EQ(server_.model_requests().size(), 1u);
}

}  // namespace
}  // namespace qb::test::interop
