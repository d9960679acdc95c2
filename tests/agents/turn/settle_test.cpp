// The run's end after a settled turn: the goal-verdict gate over the
// Reviewer's last goal verdict, the terminal status and the one
// `run_completed` row, on a real database.

#include "agents/turn/settle.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "core/managed_state.h"
#include "support/log_capture.h"

namespace qb::agents::turn {
namespace {

// Puts project p1 in the middle of a run before each test. The tests then call the settle
// functions through env() and check what they left in the ledger table, the live pipeline entry
// and the status records.
class SettleTest : public course::test_support::CourseFixture {
 protected:
  void SetUp() override {
    // An override replaces the base set-up, so it has to be called explicitly before the fixture's
    // own state is added.
    CourseFixture::SetUp();
    ASSERT_TRUE(app_->put<db::PoolRegistry>(registry_));
    live_->with_entry("p1", [](ActivePipeline& e) {
      e.run_started = true;
      e.active_run_id = "run-1";
      // Three verdicts, one of them indeterminate; these numbers come back in the run_completed
      // payload.
      e.verdict_tally = VerdictTally{3, 1};
    });
  }
  SettleEnv env() { return SettleEnv{app_, agents_, live_, "p1", "s1", "reviewer"}; }
  // Overwrites whatever reading p1 already had, so one test can call it repeatedly.
  void goal(std::string verdict, std::vector<std::string> unmet) {
    agents_->latest_goal_verdicts["p1"] = GoalReading{std::move(verdict), std::move(unmet)};
  }
  std::int64_t rows(const std::string& type) {
    return count("SELECT COUNT(*) FROM planning_ledger WHERE project_id = 'p1' AND event_type = '" +
                 type + "'");
  }
  // Returns the first matching row with no ordering or project filter, so a test should have just
  // one row of the type. An empty string means no row and "?" means the query failed.
  std::string payload(const std::string& type) {
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT payload_json FROM planning_ledger WHERE "
                                                  "event_type = ?1"));
      TRY(s.bind(1, type));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("?");
  }
  // A project without a record also reads as Idle; a test that needs to know nothing was written
  // must look at the records themselves.
  ProjectStatus status() {
    auto it = agents_->statuses->records.find("p1");
    return it == agents_->statuses->records.end() ? ProjectStatus::Idle : it->second.status;
  }
  // Matches on the end of the event name, so any prefix is ignored.
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, body] : sink_->snapshot())
      if (event.ends_with(name)) ++n;
    return n;
  }
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<DispatcherMap> live_ = std::make_shared<DispatcherMap>();
};

// A verdict of nullopt means no reading is stored before the gate runs.
struct GoalGateCase {
  std::string name;
  std::optional<std::string> verdict;
  std::string tier;
  GoalGate gate;
  std::string ledger_type;  // empty: none
};

// Only a failed verdict outside the draft tier parks the run. The same failure under draft ends it
// and is recorded as tier_skipped_goal_check.
TEST_F(SettleTest, TheGoalVerdictDecidesWhetherTheRunEnds) {
  const std::vector<GoalGateCase> cases = {
      {"no verdict", std::nullopt, "standard", GoalGate::RunEnded, ""},
      {"pass", "pass", "standard", GoalGate::RunEnded, "goal_check_pass"},
      {"skipped", "skipped", "standard", GoalGate::RunEnded, "goal_check_skipped"},
      {"fail", "fail", "standard", GoalGate::Parked, "goal_check_fail"},
      {"fail under draft", "fail", "draft", GoalGate::RunEnded, "tier_skipped_goal_check"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM planning_ledger");
    // Undoes the previous case: an ended run leaves run_started false, which would suppress the
    // next run_completed row, and the parked case leaves a held hop that would spoil the next
    // count.
    live_->with_entry("p1", [](ActivePipeline& e) {
      e.run_started = true;
      e.gated_hops.clear();
    });
    if (c.verdict) goal(*c.verdict, {"a", "b", "c"});
    EXPECT_EQ(run(goal_verdict_gate(env(), c.tier, true)), c.gate) << c.name;
    // The gate consumes the reading on both outcomes, so a later settle cannot act on the same
    // verdict again.
    EXPECT_FALSE(agents_->latest_goal_verdicts.contains("p1")) << c.name;
    if (!c.ledger_type.empty()) {
      EXPECT_EQ(rows(c.ledger_type), 1) << c.name;
    }
    // Parked and ended are exact opposites here: either one held hop, a run still started and no
    // run_completed row, or no hop, a stopped run and one row.
    const bool parked = c.gate == GoalGate::Parked;
    EXPECT_EQ(rows("run_completed"), parked ? 0 : 1) << c.name;
    EXPECT_EQ(live_->copy_of("p1")->gated_hops.size(), parked ? 1U : 0U) << c.name;
    EXPECT_EQ(live_->copy_of("p1")->run_started, parked) << c.name;
  }
}

TEST_F(SettleTest, AFailedGoalCheckParksOneFixHopWithEveryCriterion) {
  // Must exist before the gate runs, or the parked line would not be captured.
  test::LogCapture logs;
  goal("fail", {"jumps work", "score shows", "sound plays"});
  EXPECT_EQ(run(goal_verdict_gate(env(), "standard", true)), GoalGate::Parked);
  const ActivePipeline e = *live_->copy_of("p1");
  ASSERT_EQ(e.gated_hops.size(), 1U);
  EXPECT_EQ(e.gated_hops.front().message,
            "Goal check found unmet criteria. Please address:\njumps work\nscore shows\nsound plays");
  EXPECT_EQ(static_cast<const RoleId&>(e.gated_hops.front().target_role), RoleId::coder());
  EXPECT_EQ(payload("goal_check_fail"),
            R"({"criteria_ids_unmet":[],"unmet_criteria":["jumps work","score shows","sound plays"]})");
  EXPECT_EQ(events_named("goal-verdict"), 1U);
  // No terminal status: the run stays open behind the held hop.
  EXPECT_EQ(status(), ProjectStatus::Idle);
  // Needed beside the Idle check, since status() gives Idle for a missing record too.
  EXPECT_TRUE(agents_->statuses->records.empty());
  const std::string text = logs.text();
  EXPECT_NE(text.find(std::string(kGoalFailParkedLine)), std::string::npos);
  EXPECT_NE(text.find("unmet_count=3"), std::string::npos) << text;
  // With no criteria the heading keeps its trailing newline, while a filled list ends without one.
  EXPECT_EQ(goal_fix_prompt({}), "Goal check found unmet criteria. Please address:\n");
}

// The board flag sets the status, true giving Done and false Idle, while run_started decides
// whether a row is written. The second call therefore changes the status but adds no row.
TEST_F(SettleTest, TheRunEndsOnceWithItsTallyAndTheStatusTheBoardCalledFor) {
  run(end_run(env(), true));
  EXPECT_EQ(status(), ProjectStatus::Done);
  EXPECT_EQ(rows("run_completed"), 1);
  EXPECT_EQ(payload("run_completed"),
            R"({"had_cards":true,"verdict_indeterminate":1,"verdict_total":3})");
  const ActivePipeline e = *live_->copy_of("p1");
  EXPECT_FALSE(e.run_started);
  EXPECT_FALSE(e.active_run_id);
  EXPECT_FALSE(e.verdict_tally);
  // A second settle before the next run writes no second row.
  run(end_run(env(), false));
  EXPECT_EQ(rows("run_completed"), 1);
  EXPECT_EQ(status(), ProjectStatus::Idle);

  // A run without a tally records only whether the board had cards.
  live_->with_entry("p1", [](ActivePipeline& e) { e.run_started = true; });
  // Removes the first run's row so that payload() can only find the new one.
  exec("DELETE FROM planning_ledger");
  run(end_run(env(), false));
  EXPECT_EQ(payload("run_completed"), R"({"had_cards":false})");
}

// The first two flags must both be true for the boundary to settle. When only the first is false,
// the third picks between escalation-held and hop-just-released; when only the second is false,
// the reason is turn-running-or-gated-hold.
TEST(SettleBoundary, TheSkipNamesWhatHoldsTheBoundary) {
  EXPECT_EQ(settle_skip_reason(true, true, false), std::nullopt);
  EXPECT_EQ(settle_skip_reason(false, true, true), "escalation-held");
  EXPECT_EQ(settle_skip_reason(false, true, false), "hop-just-released");
  EXPECT_EQ(settle_skip_reason(true, false, false), "turn-running-or-gated-hold");
}

}  // namespace
}  // namespace qb::agents::turn
