// The shared project reads and the orchestration-event write, on a migrated
// database; the write never fails its caller.

#include "agents/orchestration/project_reads.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::agents {
namespace {

class ProjectReadsTest : public course::test_support::CourseFixture {
 protected:
  // The functions under test find the database through a ManagedState, so the fixture's registry
  // is put into one. The base set-up has to be called by hand, since this override replaces it.
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(state_->put<db::PoolRegistry>(registry_));
  }
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
};

TEST_F(ProjectReadsTest, OrchestrationEventIsAppendedWithItsTypeAndActor) {
  // One query matches project, type, actor and payload together, so a wrong value in a single
  // column already brings the count down to 0.
  run(write_orchestration_event(state_, "p1", "system", LedgerEventType::Stall, R"({"n":1})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE project_id = 'p1' AND event_type = "
                  "'stall' AND actor = 'system' AND payload_json = '{\"n\":1}'"),
            1);
}

// Three ways to fail are tried: no state at all, a registry with no pool installed, and a project
// the ledger cannot refer to. None of the calls hands an error back, so the captured log is the
// evidence.
TEST_F(ProjectReadsTest, OrchestrationEventFailuresAreLoggedNotReturned) {
  test::LogCapture log;
  run(write_orchestration_event(nullptr, "p1", "system", LedgerEventType::Wedge, "{}"));
  auto empty = std::make_shared<ManagedState>();
  ASSERT_TRUE(empty->put(std::make_shared<db::PoolRegistry>()));
  run(write_orchestration_event(empty, "p1", "system", LedgerEventType::Wedge, "{}"));
  // The foreign key refuses a project that does not exist.
  run(write_orchestration_event(state_, "nope", "system", LedgerEventType::Wedge, "{}"));
  const std::string text = log.text();
  // The three calls split into one skip warning and two failure warnings. Each of them names the
  // event type, which makes three "event_type=wedge" in total.
  EXPECT_EQ(test::LogCapture::count(text, kOrchestrationSkipWarning), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, kOrchestrationFailWarning), 2u) << text;
  EXPECT_EQ(test::LogCapture::count(text, "quillbark.db connection not initialized"), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(text, "event_type=wedge"), 3u) << text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger"), 0);
}

TEST_F(ProjectReadsTest, ColumnReadsFailWithTheStatementNamed) {
  exec(
      "UPDATE projects SET role_order_json = '[\"lead\",\"coder\"]', role_config_json = "
      "'{\"coder\":{}}' WHERE id = 'p1'");
  // The columns come back as the stored JSON text, without being parsed or given a default.
  EXPECT_EQ(run(read_role_order(state_, "p1")).value(), R"(["lead","coder"])");
  EXPECT_EQ(run(fetch_role_config_json(state_, "p1")).value(), R"({"coder":{}})");

  // A project without a row is an error for these two reads, and the message starts with the
  // column that was read.
  auto missing = run(read_role_order(state_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("SELECT projects.role_order_json: "))
      << missing.error().message();
  auto config = run(fetch_role_config_json(state_, "nope"));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("SELECT projects.role_config_json: "));

  EXPECT_EQ(run(read_role_order(nullptr, "p1")).error().message(), kNoSqlStateText);
  auto empty = std::make_shared<ManagedState>();
  ASSERT_TRUE(empty->put(std::make_shared<db::PoolRegistry>()));
  EXPECT_EQ(run(read_role_order(empty, "p1")).error().message(),
            "quillbark.db connection not initialized");
}

TEST_F(ProjectReadsTest, LatestConversationSkipsArchivedOnes) {
  EXPECT_EQ(run(fetch_latest_conversation_id(pool_, "p1")).value(), std::nullopt);
  // Two rows are newer than 'mid' and must both lose: 'archived' (300) has an archived_at, and
  // 'other' (400) belongs to p2. Of the two that remain, 200 beats 100.
  exec(
      "INSERT INTO conversations (id, project_id, agent_id, archived_at, created_at) VALUES "
      "('old', 'p1', 'claude', NULL, 100), ('mid', 'p1', 'claude', NULL, 200), "
      "('archived', 'p1', 'claude', 250, 300), ('other', 'p2', 'claude', NULL, 400)");
  EXPECT_EQ(run(fetch_latest_conversation_id(pool_, "p1")).value(), "mid");
}

TEST(RoleFlagsForTier, OnlyExactlyDraftClearsTheSelfEvaluationFlags) {
  const prompts::RoleFlags all{true, true, true, true, true, true, true, true};
  const prompts::RoleFlags draft = role_flags_for_tier(all, "draft");
  EXPECT_TRUE(draft.planner && draft.review_verdict && draft.test_verdict && draft.researcher &&
              draft.presentational);
  EXPECT_FALSE(draft.plan_self_evaluation || draft.goal_self_evaluation ||
               draft.phase_verification);
  // The tier is compared exactly, so "Draft" with a capital and the empty string keep the flags
  // just as "standard" does.
  for (std::string_view tier : {"Draft", "standard", "max", ""}) {
    const prompts::RoleFlags kept = role_flags_for_tier(all, tier);
    EXPECT_TRUE(kept.plan_self_evaluation && kept.goal_self_evaluation && kept.phase_verification)
        << tier;
  }
}

}  // namespace
}  // namespace qb::agents
