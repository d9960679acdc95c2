/*
 * Runs DbStageHost against a real database and real session state, without launching an agent
 * program. The host takes the database, the engine gate and the sessions from a shared
 * ManagedState, so the tests steer it by what they put there. Opening a stage chat archives the
 * project's other chats, and undoing it on the same host reverses that as long as the chat is
 * unused. The remaining tests pin the refusals a caller gets when the database, the mode or the
 * session does not allow the request.
 */
#include "gsd/chain/db_stage_host.h"

#include <gtest/gtest.h>

#include "agents/agent_state.h"
#include "agents/input/send_message.h"
#include "core/engine/engine_gate.h"
#include "gsd_chain_fixture.h"
#include "support/log_capture.h"

namespace qb::gsd {
namespace {

// Project p1 starts with three open chats (a, b, c) and p2 with one (other). The counts in the
// tests build on these numbers.
class DbStageHostTest : public test_support::ChainFixture {
 protected:
  void SetUp() override {
    // The base setup has to come first: it creates the tables, adds the projects these chats refer
    // to and installs the pool.
    ChainFixture::SetUp();
    app_->put(db_);
    app_->put(gate_);
    app_->put(agents_);
    exec(
        "INSERT INTO conversations (id, project_id, agent_id) VALUES ('a', 'p1', 'claude'), "
        "('b', 'p1', 'codex'), ('c', 'p1', 'claude'), ('other', 'p2', 'claude')");
  }

  static StageMeta meta() {
    StageMeta m;
    m.stage_id = "s1";
    m.seat = "plan";
    m.agent_id = "claude";
    m.verb = "plan-phase";
    m.phase = "3";
    m.command = "/gsd-plan-phase 3";
    return m;
  }

  // A chat counts as open while archived_at is NULL, so archived chats are left out here but still
  // show up in a plain row count.
  std::int64_t open_chats(const std::string& project) {
    return count("SELECT COUNT(*) FROM conversations WHERE archived_at IS NULL AND project_id = '" +
                 project + "'");
  }

  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
};

TEST_F(DbStageHostTest, AStageChatArchivesTheProjectsChatsAndItsUndoBringsThemBack) {
  DbStageHost host(app_);
  auto id = rt::block_on(host.open_stage_chat("p1", meta()));
  ASSERT_TRUE(id) << id.error();
  // The three chats of p1 are archived and the new one is open, which gives 1. The chat of p2 must
  // stay as it was.
  EXPECT_EQ(open_chats("p1"), 1);
  EXPECT_EQ(open_chats("p2"), 1);
  // The LIKE pattern also fixes stageId as the first key of the stored JSON. The empty object
  // shows that the new chat carries no CLI session yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = '" + *id +
                  "' AND cli_session_ids = '{}' AND gsd_stage_json LIKE '{\"stageId\":\"s1\",%'"),
            1);

  rt::block_on(host.undo_stage_chat("p1", *id));
  // The two counts work together: three rows in total means the stage chat was deleted rather than
  // archived, and three open ones means a, b and c came back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE project_id = 'p1'"), 3);
  EXPECT_EQ(open_chats("p1"), 3);
}

TEST_F(DbStageHostTest, AnUndoKeepsAChatWithMessagesAndAnotherHostRestoresNothing) {
  DbStageHost host(app_);
  auto used = rt::block_on(host.open_stage_chat("p1", meta()));
  ASSERT_TRUE(used);
  // One message is enough to make the chat count as used, so the undo below leaves it open and
  // keeps a, b and c archived.
  exec("INSERT INTO messages (id, conversation_id, role, agent_event_json) VALUES ('m1', '" +
       *used + "', 'user', '{}')");
  rt::block_on(host.undo_stage_chat("p1", *used));
  EXPECT_EQ(open_chats("p1"), 1);

  // Opening a second stage chat archives the used one as well. The project now has five rows, of
  // which only the new one is open.
  auto empty = rt::block_on(host.open_stage_chat("p1", meta()));
  ASSERT_TRUE(empty);
  // This host did not open the chat, so it has no list of what to bring back. It still deletes the
  // empty chat, which leaves four rows (a, b, c and the used one) and none open.
  DbStageHost later(app_);
  rt::block_on(later.undo_stage_chat("p1", *empty));
  EXPECT_EQ(open_chats("p1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE project_id = 'p1'"), 4);
}

TEST_F(DbStageHostTest, ATypedStageChatIsMarked) {
  DbStageHost host(app_);
  ASSERT_TRUE(rt::block_on(host.mark_typed_stage_chat("b", meta())));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversations WHERE id = 'b' AND gsd_stage_json IS NOT NULL"), 1);
  // An unknown chat id is not an error: the call succeeds although there is no row to mark.
  EXPECT_TRUE(rt::block_on(host.mark_typed_stage_chat("missing", meta())));
}

TEST_F(DbStageHostTest, WithoutTheDatabaseOrInEngineModeNothingStarts) {
  auto bare = std::make_shared<ManagedState>();
  DbStageHost no_db(bare);
  EXPECT_EQ(rt::block_on(no_db.open_stage_chat("p1", meta())).error(), "the database is not ready");
  // The same host gives a different answer once the registry is there, so it looks the registry up
  // on each call and not when it is built. A registry without an installed pool has its own
  // message.
  bare->put(std::make_shared<db::PoolRegistry>());
  EXPECT_EQ(rt::block_on(no_db.open_stage_chat("p1", meta())).error(),
            "quillbark.db connection not initialized");

  // The launch has to be refused by the mode alone. The database is ready here, so neither of the
  // messages above can be the cause.
  gate_->engine_enabled = true;
  DbStageHost host(app_);
  StageLaunch launch{"p1", (dir_ / "one").string(), "claude", "s1", "conv", "plan"};
  EXPECT_EQ(
      rt::block_on(host.launch_stage_session(launch, StageSessionTag{"s1", "p1", {}})).error(),
      "the GSD chain runs in shell mode only");
  // An unknown session is neither busy nor cleared.
  EXPECT_EQ(rt::block_on(host.is_session_busy("nobody")), kSessionUnknown);
}

// A one-shot program takes no text while its turn runs: the chain is told so
// by the refusal's code, and the sentence comes without it.
TEST_F(DbStageHostTest, ATextIntoASessionWhoseTurnRunsIsRefusedWithItsCode) {
  gate_->engine_enabled = false;
  auto entry = std::make_shared<agents::LiveSession>();
  entry->agent_id = "gemini";
  entry->project_path = (dir_ / "one").string();
  entry->project_id = "p1";
  entry->shell_project_id = "p1";
  entry->shell = true;
  // The session goes straight into the session table, so no program has to run for the host to
  // find it.
  agents_->sessions->insert("busy", entry);
  DbStageHost host(app_);
  // Both sends finish before the loop body starts, because the list is built first. The same
  // checks then cover free text and a slash command.
  for (const HostSent& sent : {rt::block_on(host.send_text_to_session("busy", "a snake game")),
                               rt::block_on(host.send_to_session("busy", "/gsd-plan-phase 3"))}) {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), ErrorCode::TurnInFlight);
    EXPECT_EQ(sent.error().message(), agents::kTurnInFlightText);
  }
}

// Both text slots answer a session that is gone with the delivery's own
// refusal, and the send is traced like a user's.
TEST_F(DbStageHostTest, ATextIntoAGoneSessionAnswersTheDeliverysRefusal) {
  gate_->engine_enabled = false;
  DbStageHost host(app_);
  // The capture has to exist before the sends, since the log lines they write are counted
  // afterwards.
  qb::test::LogCapture log;
  for (const HostSent& sent : {rt::block_on(host.send_text_to_session("gone", "a snake game")),
                               rt::block_on(host.send_to_session("gone", "/gsd-plan-phase 3"))}) {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), ErrorCode::SessionEnded);
    EXPECT_EQ(sent.error().message(), agents::kSessionEndedText);
  }
  const std::string text = log.text();
  // Two sends give two entries, and both must be marked refused. A refusal therefore does not drop
  // the trace.
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("subtype":"user-send")"), 2u) << text;
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("outcome":"refused")"), 2u) << text;
}

TEST(StageModelTier, SeatsMapToTheirTierByExactName) {
  EXPECT_EQ(seat_model_tier("plan"), "top");
  EXPECT_EQ(seat_model_tier("ui-spec"), "mid");
  EXPECT_EQ(seat_model_tier("verify"), "mid");
  // The lookup is case-sensitive: a capital letter is enough to get no tier, and there is no
  // fallback tier.
  EXPECT_EQ(seat_model_tier("Research"), std::nullopt);
}

}  // namespace
}  // namespace qb::gsd
