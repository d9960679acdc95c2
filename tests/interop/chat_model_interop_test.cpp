// A shell Claude chat of the real Claude Code against the fake model server,
// through the real command table: the model the studio chooses for a chat
// turn is the full model id the turn asks for, and a live model switch on an
// idle chat changes the model its next turn asks for, while a busy chat
// refuses it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

class ChatModelInterop : public AgentCliTest {
 protected:
  ChatModelInterop() {
    shell_->managed.put(gate_);
    shell_->managed.put(agents_);
    shell_->managed.put(registry_);
    commands::register_agents_commands(table_);
    gate_->engine_enabled.store(false);  // shell mode: chats without a role
  }

  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                         sandbox_.work().string() + "')");
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }

  void use_claude(const fs::path& program) {
    launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url()));
  }

  void set_strategy(std::string_view strategy) {
    pool_exec(pool_, "INSERT INTO project_state (project_id, model_strategy) VALUES ('p1', '" +
                         std::string(strategy) +
                         "') ON CONFLICT(project_id) DO UPDATE SET model_strategy = "
                         "excluded.model_strategy");
  }

  Answer call(const std::string& name, const std::string& args) {
    return call_command(table_, shell_, name, args);
  }

  // A chat on `model` (none: no model option) on channel `channel`.
  std::string start_chat(const json::value& model, std::uint64_t channel) {
    json::object opts{{"projectPath", sandbox_.work().string()}, {"projectId", "p1"}};
    if (!model.is_null()) opts["model"] = model;
    Answer a = call("start_agent_session",
                    json::serialize(json::object{{"agentId", "claude"},
                                                 {"opts", opts},
                                                 {"onEvent", "__CHANNEL__:" +
                                                                 std::to_string(channel)}}));
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok) return "";
    return std::string(json::parse(a.json).as_object().at("sessionId").as_string());
  }

  Answer say(const std::string& session_id, std::string_view text) {
    return call("agent_send_message", json::serialize(json::object{
                                          {"sessionId", session_id},
                                          {"input", {{"kind", "userText"}, {"text", text}}}}));
  }

  // Whether an event the channel received satisfies `match`.
  template <class T, class Match>
  bool channel_saw(std::uint64_t channel, Match match) {
    return shell_->wait_for(
        channel,
        [&](const std::vector<std::string>& messages) {
          for (const auto& m : messages)
            if (auto e = events::deserialize_agent_event(m);
                e && std::holds_alternative<T>(*e) && match(std::get<T>(*e)))
              return true;
          return false;
        },
        50s);
  }
  bool turn_ended(std::uint64_t channel) {
    return channel_saw<events::ResultEvent>(channel, [](const auto&) { return true; });
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  fs::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  cmd::CommandTable table_;
  std::optional<GitRepo> repo_;
};

TEST_F(ChatModelInterop, TheChosenModelIsTheFullIdTheTurnAsksFor) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("On it."));
  use_claude(program);
  struct Case {
    std::string strategy;
    std::string request;
    json::value model;  // chat_model_for_turn's answer
  } cases[] = {
      {"economy", R"("tier":"cheap")", "haiku"},
      {"economy", R"("tier":"top")", "opus"},
      {"economy", R"("continuesConversation":true)", "default"},
      {"max", R"("tier":"top")", nullptr},
  };
  std::vector<std::string> asked;
  std::uint64_t channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    set_strategy(c.strategy);
    Answer chosen =
        call("chat_model_for_turn",
             R"({"request":{"projectId":"p1","agentId":"claude","origin":"chat",)" + c.request +
                 "}}");
    ASSERT_TRUE(chosen.ok) << chosen.json;
    const json::value model = json::parse(chosen.json).as_object().at("model");
    EXPECT_EQ(model, c.model) << chosen.json;

    const auto before = server_.model_requests().size();
    const std::string id = start_chat(model, ++channel);
    ASSERT_FALSE(id.empty());
    Answer said = say(id, "Hello");
    ASSERT_TRUE(said.ok) << said.json;
    ASSERT_TRUE(turn_ended(channel));
    const auto calls = server_.model_requests();
    ASSERT_GT(calls.size(), before);
    asked.push_back(text_at(calls[before].json(), "/model"));
    for (std::size_t i = before + 1; i < calls.size(); ++i)
      EXPECT_EQ(text_at(calls[i].json(), "/model"), asked.back()) << "every call of the turn";
  }
  EXPECT_TRUE(asked[0].starts_with("claude-haiku-")) << asked[0];
  EXPECT_TRUE(asked[1].starts_with("claude-opus-")) << asked[1];
  // "default" and no model option both run on the top model.
  EXPECT_EQ(asked[2], asked[1]);
  EXPECT_EQ(asked[3], asked[1]);
}

TEST_F(ChatModelInterop, AnIdleChatSwitchesItsModelAndABusyOneRefuses) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  use_claude(program);
  // Claude Code tries a new model with a small call of its own first.
  server_.enqueue(fake::Reply::say("ok"));
  server_.set_fallback(fake::Reply::say("Switched."));
  LogCapture log;

  const std::string idle = start_chat("opus", 1);
  ASSERT_FALSE(idle.empty());
  // The program's answer to the launch's initialize names its version.
  ASSERT_TRUE(channel_saw<events::SystemEvent>(
      1, [](const events::SystemEvent& e) { return e.subtype == "control_response"; }));
  const std::string to_sonnet =
      json::serialize(json::object{{"sessionId", idle}, {"model", "claude-sonnet-4-5"}});
  Answer switched = call("agent_switch_model", to_sonnet);
  ASSERT_TRUE(switched.ok) << switched.json;
  EXPECT_EQ(switched.json, R"("claude-sonnet-4-5")");
  EXPECT_EQ(agents_->sessions->find(idle)->model, "claude-sonnet-4-5");
  const auto before_turn = server_.model_requests().size();
  Answer said = say(idle, "Hello");
  ASSERT_TRUE(said.ok) << said.json;
  ASSERT_TRUE(turn_ended(1));
  const auto calls = server_.model_requests();
  ASSERT_GT(calls.size(), before_turn);
  for (std::size_t i = before_turn; i < calls.size(); ++i)
    EXPECT_EQ(text_at(calls[i].json(), "/model"), "claude-sonnet-4-5") << i;

  // A chat whose turn is still running keeps its model.
  fake::Reply slow = fake::Reply::say("Slowly.");
  slow.delay = 3s;
  server_.enqueue(slow);
  const std::string busy = start_chat("opus", 2);
  ASSERT_FALSE(busy.empty());
  ASSERT_TRUE(channel_saw<events::SystemEvent>(
      2, [](const events::SystemEvent& e) { return e.subtype == "control_response"; }));
  Answer slow_said = say(busy, "Take your time");
  ASSERT_TRUE(slow_said.ok) << slow_said.json;
  Answer refused = call("agent_switch_model", json::serialize(json::object{
                                                  {"sessionId", busy}, {"model", "haiku"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"("quillbark:turn-in-flight: a turn is still running on this session, retry when it finishes")");
  ASSERT_TRUE(turn_ended(2));
  const auto last = server_.model_requests();
  EXPECT_TRUE(text_at(last.back().json(), "/model").starts_with("claude-opus-"));

  const std::string text = log.text();
  EXPECT_EQ(LogCapture::count(text, R"("decision":"control","detail":{"from":"opus","reason":"control","session_id":")" +
                                        idle + R"(","to":"claude-sonnet-4-5"})"),
            1u)
      << text;
  EXPECT_EQ(LogCapture::count(text, R"("decision":"refused","detail":{"from":"opus","reason":"in-flight","session_id":")" +
                                        busy + R"(","to":"haiku"})"),
            1u)
      << text;
}

}  // namespace
}  // namespace qb::test::interop
