/*
 * Checks the service tables the app builds for the chain, and how a stop that lands during a
 * launch reaches the new session. The table tests start from an empty ManagedState and add objects
 * one at a time, asking the same closure again as the state fills up. The stage test launches
 * through the fake host, then reads the stage's marks and the follow-up log.
 */
#include "gsd/chain/chain_services.h"

#include <gtest/gtest.h>

#include "agents/agent_state.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "gsd/chain/chain_step.h"
#include "gsd/chain/registry.h"
#include "stage_fixture.h"

namespace qb::gsd {
namespace {

TEST(ChainServices, TheChainRunsOnlyInShellModeWithTheAgentStateThere) {
  auto app = std::make_shared<ManagedState>();
  ChainServices services = make_app_chain_services(app);
  // The engine counts as on while the gate or the AgentState is missing. The closure looks at the
  // state when called, so later changes are seen without building the services again.
  EXPECT_TRUE(services.engine_on_check());
  auto gate = std::make_shared<agents::EngineGate>();
  gate->engine_enabled = false;
  app->put(gate);
  EXPECT_TRUE(services.engine_on_check());
  app->put(std::make_shared<agents::AgentState>());
  EXPECT_FALSE(services.engine_on_check());
  gate->engine_enabled = true;
  EXPECT_TRUE(services.engine_on_check());

  EXPECT_EQ(services.busy_wait_limit, std::chrono::milliseconds(5000));
  EXPECT_EQ(services.busy_wait_interval, std::chrono::milliseconds(100));
  EXPECT_NE(services.stage_host_factory(), services.stage_host_factory());
}

TEST(ChainServices, SeatsBeforeTheDatabaseIsThereAreRefusedAtOnce) {
  auto app = std::make_shared<ManagedState>();
  ChainStepServices services = make_app_chain_step_services(app);
  auto before = services.seats_reader("p1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "the database is not ready");
  app->put(std::make_shared<db::PoolRegistry>());
  // The registry exists now but holds no pool, which gives its own error.
  auto without_pool = services.seats_reader("p1");
  ASSERT_FALSE(without_pool);
  EXPECT_EQ(without_pool.error(), "quillbark.db connection not initialized");
}

TEST(ChainServices, StageCommandKindsAreReadExactly) {
  EXPECT_EQ(stage_cli_kind("claude"), StageCliKind::SendAfterLaunch);
  EXPECT_EQ(stage_cli_kind("copilot"), StageCliKind::AtLaunch);
  EXPECT_EQ(stage_cli_kind("Claude"), StageCliKind::Cannot);
  EXPECT_EQ(stage_cli_kind("gemini"), StageCliKind::Cannot);
}

class StageStopCancelTest : public test_support::StageFixture {};

TEST_F(StageStopCancelTest, AStopThatArrivesDuringTheLaunchCancelsTheNewSessionOnce) {
  auto stop_while_launching = [this](bool turn_started, bool requested) {
    // The marks are set from inside the launch, so the start code meets a pending stop when the
    // launch returns and has to turn it into a cancel for the new session.
    host_->during_launch = [this, turn_started, requested] {
      record([&](ChainRecord& r) {
        r.current_stage->marks.stop_pending = true;
        r.current_stage->marks.stop_requested = requested;
        r.current_stage->turn_started = turn_started;
      });
    };
    start(request("codex", "execute-phase 3"));
    return record([](ChainRecord& r) { return r.current_stage->marks; });
  };
  StageMarks marks = stop_while_launching(false, false);
  EXPECT_FALSE(marks.stop_pending);
  EXPECT_TRUE(marks.stop_cancel_armed);
  auto follow = follow_ups_->taken();
  ASSERT_EQ(follow.size(), 1u);
  EXPECT_EQ(follow[0].kind, FollowUpLog::Kind::StopCancel);
  EXPECT_EQ(follow[0].session_id, "sess-1");

  // A turn already under way, with no stop asked for it, is left alone.
  marks = stop_while_launching(true, false);
  EXPECT_FALSE(marks.stop_cancel_armed);
  // taken() still returns the first cancel, so a size of 1 means the second start added none.
  EXPECT_EQ(follow_ups_->taken().size(), 1u);
}

}  // namespace
}  // namespace qb::gsd
