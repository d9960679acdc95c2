// A typed GSD stage command sent into a live shell chat through the real
// command table: registered on the project's chain before delivery, kept when
// delivered, withdrawn when the text never reached the program, and the send
// refused while a workspace effect holds the project.

#include <gtest/gtest.h>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "agents/agent_state.h"
#include "board/dispatcher_map.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "gsd/chain/chain_session_observer.h"
#include "gsd/chain/gsd_chain_fixture.h"
#include "gsd/chain/stage_fixture.h"
#include "gsd/chain/typed_stage.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "util/json/parse.h"
#include "workspace/gsd_marks.h"

namespace qb::agents {
namespace {

class TypedSendTest : public gsd::test_support::ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    // A delivery takes a restore point of the project first, kept in this
    // test's own data folder: project p1's restore points in the user's
    // folder are other tests' too.
    data_.emplace("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string());
    std::filesystem::create_directories(dir_ / "one");
    repo_.emplace(dir_ / "one");
    repo_->write("README.md", "game\n");
    repo_->commit_all("first");
    exec("INSERT INTO conversations (id, project_id, agent_id) VALUES ('conv-1', 'p1', 'claude')");
    chains_ = make_registry(store_);
    gsd::ChainServices services;
    services.stage_host_factory = [host = host_] { return host; };
    services.engine_on_check = [] { return false; };
    chains_->set_services(std::move(services));
    ASSERT_TRUE(shell_->managed.put(db_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    auto gate = std::make_shared<EngineGate>();
    gate->engine_enabled = false;
    ASSERT_TRUE(shell_->managed.put(gate));
    ASSERT_TRUE(shell_->managed.put(std::make_shared<DispatcherMap>()));
    ASSERT_TRUE(gsd::register_chain_registry(shell_->managed, chains_));
    commands::register_agents_commands(table_);
  }
  void TearDown() override {
    if (tap_ >= 0) ::close(tap_);
    data_.reset();
  }

  // A live shell chat of project p1 in its stored folder.
  void add_chat(const std::string& id, const std::string& agent) {
    boost::asio::readable_pipe reader(runtime_.io());
    boost::asio::writable_pipe writer(runtime_.io());
    boost::asio::connect_pipe(reader, writer);
    auto entry = std::make_shared<LiveSession>();
    entry->agent_id = agent;
    entry->project_path = (dir_ / "one").string();
    entry->project_id = "p1";
    entry->shell_project_id = "p1";
    entry->shell = true;
    entry->input->pipe = std::make_shared<boost::asio::writable_pipe>(std::move(writer));
    agents_->sessions->insert(id, entry);
    if (tap_ >= 0) ::close(tap_);
    tap_ = reader.release();
  }

  qb::test::Answer send(const std::string& session, const std::string& text) {
    return qb::test::call_command(
        table_, shell_, "agent_send_message",
        R"({"sessionId":")" + session + R"(","input":{"kind":"userText","text":")" + text + "\"}}");
  }

  std::shared_ptr<gsd::ChainRegistry> chains_;
  std::shared_ptr<gsd::test_support::FakeStageHost> host_ =
      std::make_shared<gsd::test_support::FakeStageHost>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
  cmd::CommandTable table_;
  int tap_ = -1;
  std::optional<qb::test::GitRepo> repo_;
  std::optional<qb::test::ScopedEnv> data_;
};

TEST_F(TypedSendTest, ADeliveredTypedCommandBecomesTheCurrentStage) {
  add_chat("chat", "claude");
  auto answer = send("chat", "/gsd:execute-phase 2");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto s = gsd::gsd_chain_snapshot(*chains_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_EQ(s.current_stage->origin, gsd::StageOrigin::Typed);
  EXPECT_EQ(s.current_stage->session_id, "chat");
  EXPECT_EQ(s.current_stage->meta.command, "/gsd-execute-phase 2");
  EXPECT_FALSE(s.current_stage->marks.delivery_unconfirmed);
  EXPECT_EQ(host_->calls(), (std::vector<std::string>{"mark conv-1"}));
  std::lock_guard lock(admission_->mutex);
  EXPECT_FALSE(admission_->table.leases.contains("p1")) << "the lease ends with the send";
}

TEST_F(TypedSendTest, AnUndeliveredTypedCommandIsWithdrawn) {
  add_chat("chat", "droid");
  EXPECT_FALSE(send("chat", "/gsd:execute-phase 2").ok);
  auto s = gsd::gsd_chain_snapshot(*chains_, "p1");
  EXPECT_FALSE(s.current_stage);
  EXPECT_EQ(s.state, (gsd::ChainState{gsd::chain_state::Idle{}}));

  // Ordinary text and a chat's first send register nothing.
  add_chat("claude", "claude");
  auto plain = send("claude", "plan-phase 2 please");
  ASSERT_TRUE(plain.ok) << plain.json;
  add_chat("opening", "claude");
  agents_->sessions->find("opening")->first_prompt_pending->store(true);
  auto first = send("opening", "/gsd:plan-phase 2");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_FALSE(gsd::gsd_chain_snapshot(*chains_, "p1").current_stage);
}

// A one-shot chat whose turn has ended takes the text by a restart; when the
// restart fails nothing runs the stage's turn, so the stage ends with it.
TEST_F(TypedSendTest, ATypedCommandWhoseChatCannotRestartEndsItsStage) {
  add_chat("chat", "codex");
  agents_->sessions->find("chat")->turn_ended.store(true);
  auto answer = send("chat", "/gsd:execute-phase 2");
  ASSERT_TRUE(answer.ok) << "a failed restart is reported on the chat's events: " << answer.json;
  auto s = gsd::gsd_chain_snapshot(*chains_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_EQ(s.current_stage->origin, gsd::StageOrigin::Typed);
  EXPECT_TRUE(s.current_stage->outcome.has_value());
  EXPECT_FALSE(std::holds_alternative<gsd::chain_state::Running>(s.state));
}

TEST_F(TypedSendTest, AWorkspaceEffectRefusesTheSendAndNothingIsDelivered) {
  add_chat("chat", "claude");
  auto effect = workspace::mark_effect_running(admission_, "p1");
  auto answer = send("chat", "/gsd:execute-phase 2");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json)->as_string(),
            "Quillbark is finishing a decision on this project. Send this again in a moment.");
  EXPECT_EQ(clock_->elapsed(), std::chrono::milliseconds(5000));
  EXPECT_FALSE(gsd::gsd_chain_snapshot(*chains_, "p1").current_stage);
  char byte = 0;
  EXPECT_EQ(::fcntl(tap_, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(tap_, &byte, 1), -1) << "nothing reached the program";
}

}  // namespace
}  // namespace qb::agents
