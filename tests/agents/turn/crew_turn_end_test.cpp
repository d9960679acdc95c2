// A crew's turns through the real role-turn task on a real database: a
// Coder's finished card fires its review hop on the spot and hands the card
// to the judge, and the last turn of a finished board ends the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agents/orchestration/handoff_framing.h"
#include "agents/orchestration/role_outputs.h"
#include "agents/turn/approval_arms.h"
#include "agents/turn/role_turn_task.h"
#include "agents/turn/teardown_continuation.h"
#include "agents/turn/settle.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/course_fixture.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "pipeline/loop_state.h"
#include "pipeline/turn_end.h"
#include "support/turn_replay.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;
using test::TurnReplay;

const std::string kCrewInit =
    R"({"type":"system","subtype":"init","session_id":"cli-9","model":"claude-x","tools":[],"mcp_servers":[]})"
    "\n";
const std::string kCrewFailedResult =
    R"({"type":"result","subtype":"error_during_execution","is_error":true,"usage":{"input_tokens":1,"output_tokens":2}})"
    "\n";
const std::string kCrewResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":2}})"
    "\n";

std::string crew_say(const std::string& text) {
  boost::json::object line{
      {"type", "assistant"},
      {"parent_tool_use_id", nullptr},
      {"message", boost::json::object{{"model", "claude-x"},
                                      {"content", boost::json::array{boost::json::object{
                                                      {"type", "text"}, {"text", text}}}}}}};
  return boost::json::serialize(line) + "\n";
}

struct Dispatched {
  std::mutex mutex;
  std::vector<QueuedHandoff> hops;
  // When each hop started: whether its source's output for the card was
  // kept (persistence copy) and still waiting to be taken (prompt copy).
  std::vector<std::pair<bool, bool>> source_output_at_start;
};

class CrewTurnEndTest : public course::test_support::CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(state_->put<db::PoolRegistry>(registry_));
    ASSERT_TRUE(state_->put<DispatcherMap>(live_));
    auto pipeline = std::make_shared<TurnEndPipeline>();
    pipeline->dispatch_detached = [dispatched = dispatched_](std::shared_ptr<const ManagedState>,
                                                            std::string,
                                                            std::vector<QueuedHandoff> hops) {
      std::lock_guard lock(dispatched->mutex);
      for (auto& hop : hops) dispatched->hops.push_back(std::move(hop));
    };
    // As admission would: the started turn runs (under the session id the
    // next replayed turn takes) until that turn ends.
    pipeline->start_hops = [dispatched = dispatched_, live = live_, outputs = outputs_](
                               std::shared_ptr<const ManagedState>, std::string project,
                               std::vector<QueuedHandoff> hops) -> rt::Task<void> {
      std::lock_guard lock(dispatched->mutex);
      for (auto& hop : hops) {
        const RoleId source = hop.source_role.value_or(RoleId::coder());
        dispatched->source_output_at_start.emplace_back(
            agents::archived_role_output(*outputs, project, source, hop.card_id).has_value(),
            agents::peek_role_output(*outputs, project, source, hop.card_id).has_value());
        live->with_entry(project, [&](ActivePipeline& e) {
          RunningRoleTurn turn;
          turn.session_id = "s1";
          turn.role = hop.target_role;
          turn.roles = {hop.target_role};
          turn.card_id = hop.card_id;
          e.turns.push_back(std::move(turn));
        });
        dispatched->hops.push_back(std::move(hop));
      }
      return []() -> rt::Task<void> { co_return; }();
    };
    // The turn-end drain as far as the settle sees it: the session leaves the
    // running turns and nothing waits in the queue.
    pipeline->drain = [live = live_](std::shared_ptr<const ManagedState>, std::string project,
                                     std::string session,
                                     std::optional<RoleId>) -> rt::Task<TurnEndDrainFacts> {
      (void)live->with_existing(project, [&](ActivePipeline& e) {
        auto own = std::ranges::find(e.turns, session, &RunningRoleTurn::session_id);
        if (own != e.turns.end()) e.turns.erase(own);
        return 0;
      });
      return []() -> rt::Task<TurnEndDrainFacts> { co_return TurnEndDrainFacts{}; }();
    };
    // The role outputs and the loop state are the program's own.
    pipeline::bind_turn_end_state(*pipeline);
    ASSERT_TRUE(state_->put<agents::RoleOutputStores>(outputs_));
    ASSERT_TRUE(state_->put<TurnEndPipeline>(pipeline));
    exec("UPDATE projects SET role_order_json = '[\"lead\",\"coder\",\"reviewer\"]' WHERE id = 'p1'");
  }
  void turn_of(const std::string& role, const std::string& card, const std::string& text,
               const std::string& result = kCrewResult) {
    TurnReplay turn({{0s, kCrewInit}, {1s, crew_say(text)}, {2s, result}});
    // Running as admission registered it (a hop started for it already did).
    live_->with_entry("p1", [&](ActivePipeline& e) {
      if (std::ranges::find(e.turns, std::string("s1"), &RunningRoleTurn::session_id) !=
          e.turns.end())
        return;
      RunningRoleTurn own;
      own.session_id = "s1";
      own.role = parse_role_id(role);
      own.roles = {own.role};
      own.card_id = card;
      e.turns.push_back(std::move(own));
    });
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.role_id = role;
    spawn.bound_card_id = card;
    spawn.project_path = root("p1").string();
    spawn.agents = agents_;
    run(role_turn_task(std::move(spawn)));
  }
  std::string status_of(const std::string& card) {
    auto parsed = course::parse_course_cards(board("p1"));
    if (!parsed) return "?";
    const auto* found = course::find_card(*parsed, card);
    return found ? found->status : "?";
  }
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<DispatcherMap> live_ = std::make_shared<DispatcherMap>();
  std::shared_ptr<Dispatched> dispatched_ = std::make_shared<Dispatched>();
  std::shared_ptr<agents::RoleOutputStores> outputs_ =
      std::make_shared<agents::RoleOutputStores>();
  std::optional<std::string> prompt_copy(const RoleId& role, const std::string& card) {
    auto found = agents::peek_role_output(*outputs_, "p1", role, card);
    if (!found) return std::nullopt;
    return found->text;
  }
  // The cards the settle's continuation was asked to start, with their roles.
  std::vector<std::pair<std::string, RoleId>> continued_;
  void record_continuations() {
    auto continuation = std::make_shared<CardContinuation>();
    continuation->start = [this](std::shared_ptr<const ManagedState>, std::string, std::string,
                                 std::string card, RoleId role,
                                 std::string) -> rt::Task<ContinuationAnswer> {
      continued_.emplace_back(std::move(card), std::move(role));
      return []() -> rt::Task<ContinuationAnswer> { co_return ContinuationAnswer::Dispatched; }();
    };
    ASSERT_TRUE(state_->put<CardContinuation>(continuation));
  }
  std::vector<QueuedHandoff> taken_hops() {
    std::lock_guard lock(dispatched_->mutex);
    return std::exchange(dispatched_->hops, {});
  }
};

TEST_F(CrewTurnEndTest, AFinishedCoderCardFiresItsReviewHopOnceAndWaitsAtReview) {
  set_board("p1",
            R"([{"id":"ph1","name":"One","cards":[)"
            R"({"id":"c1","title":"Jump","role":"coder","status":"doing"},)"
            R"({"id":"c2","title":"Score","role":"coder","status":"up-next","dependsOn":["c1"]}]}])");
  turn_of("coder", "c1", "Added the jump.");
  {
    std::lock_guard lock(dispatched_->mutex);
    ASSERT_EQ(dispatched_->hops.size(), 1u);
    const QueuedHandoff& hop = dispatched_->hops.front();
    EXPECT_EQ(static_cast<const RoleId&>(hop.target_role), RoleId::reviewer());
    EXPECT_EQ(hop.trigger_rule_id, pipeline::HandoffRuleId::CoderHop);
    EXPECT_EQ(hop.card_id, "c1");
    EXPECT_NE(hop.message.find("Added the jump."), std::string::npos) << hop.message;
    // By the hop's start the Coder's output was handed over and the hop took it.
    EXPECT_EQ(dispatched_->source_output_at_start,
              (std::vector<std::pair<bool, bool>>{{true, false}}));
  }
  // Held for the judge: not landable, and its dependent is not ready.
  EXPECT_EQ(status_of("c1"), "review");
  EXPECT_EQ(status_of("c2"), "up-next");
  EXPECT_TRUE(live_->copy_of("p1")->latched_hops.contains(
      {pipeline::HandoffRuleId::CoderHop, std::string("c1")}));
  // The hop took the Coder's output; the turn's end handed it over again for
  // the readers after it, in both copies.
  EXPECT_EQ(prompt_copy(RoleId::coder(), "c1"), "Added the jump.");
  auto archived = agents::archived_role_output(*outputs_, "p1", RoleId::coder(), "c1");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->text, "Added the jump.");

  // The same card's result again fires nothing.
  turn_of("coder", "c1", "Added the jump again.");
  std::lock_guard lock(dispatched_->mutex);
  EXPECT_EQ(dispatched_->hops.size(), 1u);
}

// A crew without a Reviewer seat has nobody to judge the card: it is not
// handed on nor held at review.
TEST_F(CrewTurnEndTest, ASoloCodersFinishedCardIsNotHeldForAReviewer) {
  exec("UPDATE projects SET role_order_json = '[\"coder\"]' WHERE id = 'p1'");
  set_board("p1", R"([{"id":"ph1","name":"One","cards":[)"
                  R"({"id":"c1","title":"Jump","role":"coder","status":"doing"}]}])");
  turn_of("coder", "c1", "Added the jump.");
  EXPECT_TRUE(taken_hops().empty());
  EXPECT_NE(status_of("c1"), "review");
  EXPECT_FALSE(live_->copy_of("p1")->latched_hops.contains(
      {pipeline::HandoffRuleId::CoderHop, std::string("c1")}));
}

TEST_F(CrewTurnEndTest, TheLastTurnOfAFinishedBoardEndsTheRunOnce) {
  set_board("p1", R"([{"id":"ph1","name":"One","cards":[)"
                  R"({"id":"c1","title":"Jump","role":"coder","status":"done"},)"
                  R"({"id":"c2","title":"Score","role":"coder","status":"done"}]}])");
  live_->with_entry("p1", [](ActivePipeline& e) {
    e.run_started = true;
    e.active_run_id = "run-1";
    e.verdict_tally = VerdictTally{2, 0};
  });
  turn_of("reviewer", "c2", "Looks right.\nquillbark_verdict: APPROVE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 1);
  auto record = agents_->statuses->records.find("p1");
  ASSERT_NE(record, agents_->statuses->records.end());
  EXPECT_EQ(record->second.status, ProjectStatus::Done);
  bool announced = false;
  for (const auto& [event, payload] : sink_->snapshot())
    if (event.ends_with("project-status-changed") &&
        payload.find(std::string(kRunCompleteSummary)) != std::string::npos)
      announced = true;
  EXPECT_TRUE(announced);
  EXPECT_FALSE(live_->copy_of("p1")->run_started);

  // Another settle before the next run closes nothing twice.
  turn_of("reviewer", "c2", "Still fine.\nquillbark_verdict: APPROVE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 1);
}

// A round escalation waiting for the user holds the boundary: the run does
// not end under it, and ends once it is settled.
TEST_F(CrewTurnEndTest, AnEscalationWaitingForTheUserHoldsTheRunsEnd) {
  set_board("p1", R"([{"id":"ph1","name":"One","cards":[)"
                  R"({"id":"c1","title":"Jump","role":"coder","status":"done"}]}])");
  live_->with_entry("p1", [](ActivePipeline& e) {
    e.run_started = true;
    e.active_run_id = "run-1";
  });
  pipeline::arm_escalation_hold(*live_, "p1", pipeline::LoopKind::Ui);
  turn_of("reviewer", "c1", "Looks right.\nquillbark_verdict: APPROVE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 0);
  EXPECT_TRUE(live_->copy_of("p1")->run_started);

  pipeline::clear_escalation_hold(*live_, "p1", pipeline::LoopKind::Ui);
  turn_of("reviewer", "c1", "Still right.\nquillbark_verdict: APPROVE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 1);
}

TEST_F(CrewTurnEndTest, ACardLeftInReviewSurfacesBlockedNeverDone) {
  set_board("p1", R"([{"id":"ph1","name":"One","cards":[)"
                  R"({"id":"c1","title":"Jump","role":"coder","status":"review"}]}])");
  turn_of("reviewer", "c9", "Nothing to add.");
  auto record = agents_->statuses->records.find("p1");
  ASSERT_NE(record, agents_->statuses->records.end());
  EXPECT_EQ(record->second.status, ProjectStatus::Paused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 0);
}

// The crew's loop: the Coder finishes c1, its review hop fires, the
// Reviewer's approval marks c1 done, and the settle starts c2 for the Coder.
TEST_F(CrewTurnEndTest, AnApprovedCardIsDoneAndTheNextReadyCardStarts) {
  record_continuations();
  set_board("p1",
            R"([{"id":"ph1","name":"One","cards":[)"
            R"({"id":"c1","title":"Jump","role":"coder","status":"doing","rejectionStreak":2,)"
            R"("rejectionStreakReason":"missed the edge"},)"
            R"({"id":"c2","title":"Score","role":"coder","status":"up-next","dependsOn":["c1"]}]}])");
  turn_of("coder", "c1", "Added the jump.");
  ASSERT_EQ(taken_hops().size(), 1u);
  EXPECT_EQ(status_of("c1"), "review");
  // c2 waits on c1, which is not done: nothing to continue with.
  EXPECT_TRUE(continued_.empty());

  live_->with_entry("p1", [](ActivePipeline& e) {
    e.rev_rounds = 2;
    e.rev_fingerprint = "round-2";
  });
  // An escalation of the review loop: the approval settles it, so the
  // boundary is not held by it.
  pipeline::arm_escalation_hold(*live_, "p1", pipeline::LoopKind::Review);
  turn_of("reviewer", "c1", "Checked the edge cases.\nquillbark_verdict: APPROVE");
  EXPECT_EQ(status_of("c1"), "done");
  EXPECT_EQ(live_->copy_of("p1")->rev_rounds, 0u);
  EXPECT_FALSE(live_->copy_of("p1")->rev_fingerprint);
  EXPECT_FALSE(pipeline::escalation_hold_armed(*live_, "p1"));
  auto parsed = course::parse_course_cards(board("p1"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(course::find_card(*parsed, "c1")->other.contains("rejectionStreak"));
  EXPECT_FALSE(course::find_card(*parsed, "c1")->other.contains("rejectionStreakReason"));
  ASSERT_EQ(continued_.size(), 1u);
  EXPECT_EQ(continued_[0], (std::pair<std::string, RoleId>{"c2", RoleId::coder()}));
}

struct TesterCase {
  std::string name;
  std::string text;
  std::string result;
  // Hops started: (trigger rule, depth).
  std::vector<std::pair<pipeline::HandoffRuleId, std::uint32_t>> hops;
};

TEST_F(CrewTurnEndTest, ATestersPassHandsTheCardToTheReviewerOnce) {
  using R = pipeline::HandoffRuleId;
  exec("UPDATE projects SET role_order_json = '[\"lead\",\"coder\",\"tester\",\"reviewer\"]' "
       "WHERE id = 'p1'");
  const std::vector<TesterCase> cases = {
      {"pass", "All green.\nquillbark_test_verdict: PASS", kCrewResult, {{R::TesterBlock, 1}}},
      {"cannot run", "No runner.\nquillbark_test_verdict: CANNOT_RUN", kCrewResult,
       {{R::TesterBlock, 1}}},
      {"fail", "Broken.\nquillbark_test_verdict: FAIL", kCrewResult, {}},
      // The failed result fired tester_block while streaming; the pass adds none.
      {"pass on an error exit", "All green.\nquillbark_test_verdict: PASS", kCrewFailedResult,
       {{R::TesterBlock, 0}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string card = "t" + std::to_string(++n);
    set_board("p1", R"([{"id":"ph1","name":"One","cards":[{"id":")" + card +
                        R"(","title":"Test","role":"tester","status":"doing"}]}])");
    live_->with_entry("p1", [](ActivePipeline& e) {
      e.test_rounds = 3;
      e.test_fingerprint = "round-3";
      e.escalation_holds.clear();
    });
    pipeline::arm_escalation_hold(*live_, "p1", pipeline::LoopKind::Test);
    turn_of("tester", card, c.text, c.result);
    live_->with_entry("p1", [](ActivePipeline& e) { e.turns.clear(); });
    std::vector<std::pair<R, std::uint32_t>> got;
    for (const auto& hop : taken_hops()) {
      EXPECT_EQ(static_cast<const RoleId&>(hop.target_role), RoleId::reviewer()) << c.name;
      EXPECT_EQ(hop.card_id, card) << c.name;
      got.emplace_back(hop.trigger_rule_id, hop.depth);
      // The Tester's output as it was handed over, with its outcome: a
      // failed program's text is carried as partial work only.
      EXPECT_NE(hop.message.find(c.text), std::string::npos) << hop.message;
      EXPECT_EQ(hop.message.find(std::string(kPartialWorkPreamble)) != std::string::npos,
                c.result == kCrewFailedResult)
          << hop.message;
    }
    EXPECT_EQ(got, c.hops) << c.name;
    const ActivePipeline after = *live_->copy_of("p1");
    const bool passed = c.name != "fail";
    EXPECT_EQ(after.test_rounds == 0u, passed) << c.name;
    EXPECT_EQ(after.test_fingerprint.has_value(), !passed) << c.name;
    EXPECT_EQ(after.escalation_holds.empty(), passed) << c.name;
    // A teardown re-entry handed the Tester's output on; without one the
    // turn's end left it for the readers after it.
    const bool reentered = passed && c.result == kCrewResult;
    EXPECT_EQ(prompt_copy(RoleId::tester(), card).has_value(), !reentered) << c.name;
  }
}

TEST(DesignCheckGate, TheVisualCheckFollowsAnApprovalOnlyWhereAUiIsBeingBuilt) {
  const RoleId designer = RoleId::custom("designer");
  const std::set<RoleId> with{RoleId::coder(), designer};
  const std::set<RoleId> without{RoleId::coder(), RoleId::reviewer()};
  EXPECT_TRUE(design_check_due("unreal", false, with));
  EXPECT_FALSE(design_check_due("unreal", true, without));
  EXPECT_TRUE(design_check_due("web", true, with));
  EXPECT_FALSE(design_check_due(std::nullopt, false, with));
  EXPECT_TRUE(active_phase_ui_bearing(
      R"([{"id":"a","uiBearing":false,"cards":[{"id":"c1","status":"done"}]},)"
      R"({"id":"b","uiBearing":true,"cards":[{"id":"c2","status":"up-next"}]}])"));
  EXPECT_FALSE(active_phase_ui_bearing(
      R"([{"id":"a","archived":true,"uiBearing":true,"cards":[{"id":"c1","status":"doing"}]},)"
      R"({"id":"b","cards":[{"id":"c2","status":"up-next"}]}])"));
  EXPECT_FALSE(active_phase_ui_bearing("{not a board"));
}

}  // namespace
}  // namespace qb::agents::turn
