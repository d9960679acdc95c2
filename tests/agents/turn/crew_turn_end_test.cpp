// A crew's turns through the real role-turn task on a real database: a
// Coder's finished card fires its review hop on the spot and hands the card
// to the judge, and the last turn of a finished board ends the run.

#include <gtest/gtest.h>

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agents/turn/role_turn_task.h"
#include "agents/turn/settle.h"
#include "agents/turn/turn_end_pipeline.h"
#include "board/course_fixture.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "support/turn_replay.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;
using test::TurnReplay;

const std::string kCrewInit =
    R"({"type":"system","subtype":"init","session_id":"cli-9","model":"claude-x","tools":[],"mcp_servers":[]})"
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
    ASSERT_TRUE(state_->put<TurnEndPipeline>(pipeline));
    exec("UPDATE projects SET role_order_json = '[\"lead\",\"coder\",\"reviewer\"]' WHERE id = 'p1'");
  }
  void turn_of(const std::string& role, const std::string& card, const std::string& text) {
    TurnReplay turn({{0s, kCrewInit}, {1s, crew_say(text)}, {2s, kCrewResult}});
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
  }
  // Held for the judge: not landable, and its dependent is not ready.
  EXPECT_EQ(status_of("c1"), "review");
  EXPECT_EQ(status_of("c2"), "up-next");
  EXPECT_TRUE(live_->copy_of("p1")->latched_hops.contains(
      {pipeline::HandoffRuleId::CoderHop, std::string("c1")}));

  // The same card's result again fires nothing.
  turn_of("coder", "c1", "Added the jump again.");
  std::lock_guard lock(dispatched_->mutex);
  EXPECT_EQ(dispatched_->hops.size(), 1u);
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

TEST_F(CrewTurnEndTest, ACardLeftInReviewSurfacesBlockedNeverDone) {
  set_board("p1", R"([{"id":"ph1","name":"One","cards":[)"
                  R"({"id":"c1","title":"Jump","role":"coder","status":"review"}]}])");
  turn_of("reviewer", "c9", "Nothing to add.");
  auto record = agents_->statuses->records.find("p1");
  ASSERT_NE(record, agents_->statuses->records.end());
  EXPECT_EQ(record->second.status, ProjectStatus::Paused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'run_completed'"), 0);
}

}  // namespace
}  // namespace qb::agents::turn
