// A card's next turn queued while the run goes on: what continue_with_card
// answers in each state of the live pipeline, and the serial continuation
// over a real database and the real handoff drain (the turn's start is the
// only stand-in) staking the card, starting it, or handing it back.

#include "pipeline/card_continuation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/turn_end.h"
#include "log_lines.h"
#include "pipeline/dispatcher_accessors.h"
#include "pipeline/loop_state.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

using namespace std::chrono_literals;
using agents::turn::ContinuationAnswer;

agents::RunningRoleTurn continuation_turn(std::string session, RoleId role) {
  agents::RunningRoleTurn turn;
  turn.session_id = std::move(session);
  turn.role = role;
  turn.roles = {role};
  return turn;
}

TEST(ContinueWithCard, EachStateOfThePipelineGivesItsAnswer) {
  struct Case {
    std::string name;
    std::function<void(agents::ActivePipeline&)> given;
    ContinueAnswer answer;
    std::size_t queued;  // hops in the queue afterwards
  };
  const auto running = [](agents::ActivePipeline& e) {
    e.turns.push_back(continuation_turn("s1", RoleId::tester()));
  };
  const std::vector<Case> cases = {
      {"idle", [](agents::ActivePipeline&) {}, ContinueAnswer::Enqueued, 1},
      // A Stop wins even over a running turn and an empty queue.
      {"stop",
       [&](agents::ActivePipeline& e) {
         e.cancelling = true;
         running(e);
       },
       ContinueAnswer::Refused, 0},
      {"limit", [](agents::ActivePipeline& e) { e.provider_limit_latch = "anthropic"; },
       ContinueAnswer::Refused, 0},
      {"blind",
       [](agents::ActivePipeline& e) {
         e.blind_ui_pause = BlindUiPause{"renderer-unreachable", "hard", "2026-01-01T00:00:00Z"};
       },
       ContinueAnswer::Refused, 0},
      {"running", running, ContinueAnswer::Deferred, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents::DispatcherMap live;
    live.with_entry("p1", c.given);
    EXPECT_EQ(continue_with_card(live, "p1", RoleId::coder(), "c1", "go on"), c.answer);
    auto entry = live.copy_of("p1");
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->queue.size(), c.queued);
    if (c.queued == 1) {
      const auto& hop = entry->queue.front();
      EXPECT_EQ(static_cast<const RoleId&>(hop.target_role), RoleId::coder());
      EXPECT_EQ(hop.card_id, "c1");
      EXPECT_EQ(hop.message, "go on");
      EXPECT_EQ(hop.trigger_rule_id, HandoffRuleId::SmallAuto);
      EXPECT_EQ(hop.depth, 0u);
      EXPECT_TRUE(hop.enqueued_at);  // so the bounds can age it
    }
  }

  // The same role and card queue one hop; another role, or no card, another.
  agents::DispatcherMap live;
  EXPECT_EQ(continue_with_card(live, "p1", RoleId::coder(), "c1", "one"), ContinueAnswer::Enqueued);
  EXPECT_EQ(continue_with_card(live, "p1", RoleId::coder(), "c1", "two"), ContinueAnswer::Enqueued);
  EXPECT_EQ(continue_with_card(live, "p1", RoleId::tester(), "c1", "three"),
            ContinueAnswer::Enqueued);
  EXPECT_EQ(continue_with_card(live, "p1", RoleId::coder(), std::nullopt, "four"),
            ContinueAnswer::Enqueued);
  EXPECT_EQ(continue_with_card(live, "p1", RoleId::coder(), std::nullopt, "five"),
            ContinueAnswer::Enqueued);
  std::vector<std::string> messages;
  const auto entry = live.copy_of("p1");
  for (const auto& hop : entry->queue) messages.push_back(hop.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "three", "four", "five"}));
}

class SerialContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    test::pool_exec(pool_,
                    "INSERT INTO projects (id, name, path, role_order_json, role_config_json, "
                    "course_phases_json) VALUES ('p1', 'One', '" +
                        repo_.root().string() +
                        "', '[\"lead\",\"coder\"]', '{\"coder\":{\"agent\":\"claude\"}}', '" +
                        std::string(kContinuationBoard) + "')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
  }

  // c1 is ready; c2 waits on c3, which is not done.
  static constexpr std::string_view kContinuationBoard =
      R"([{"id":"ph1","name":"Core","cards":[)"
      R"({"id":"c1","title":"Build","role":"coder","status":"doing"},)"
      R"({"id":"c2","title":"Polish","role":"coder","status":"up-next","dependsOn":["c3"]},)"
      R"({"id":"c3","title":"Sound","role":"coder","status":"up-next"}]}])";

  static rt::Task<Result<std::string>> continuation_start(SerialContinuationTest* self,
                                                          RoleTurnRequest request) {
    std::lock_guard lock(self->mutex_);
    self->started_.push_back(request.bound_card_id.value_or("-") + " " +
                             std::string(request.role.text()) + " | " + request.prompt);
    co_return "sess-" + std::to_string(self->started_.size());
  }
  drain::DrainEnv continuation_env() {
    drain::DrainEnv env;
    env.ctx = {state_, services_};
    env.agents = agents_;
    env.start = [this](RoleTurnRequest r) { return continuation_start(this, std::move(r)); };
    env.bounds = drain::release_ready_hops;
    env.flush = [](std::string, std::string) -> rt::Task<void> {
      return []() -> rt::Task<void> { co_return; }();
    };
    env.end_turn = [](std::string) -> rt::Task<void> {
      return []() -> rt::Task<void> { co_return; }();
    };
    return env;
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::string status_of(const std::string& card) {
    return test::pool_text(pool_,
                           "SELECT json_extract(value, '$.status') FROM projects, "
                           "json_each(json_extract(course_phases_json, '$[0].cards')) WHERE "
                           "json_extract(value, '$.id') = '" +
                               card + "'");
  }
  ContinuationAnswer continue_card(const std::string& card) {
    return rt::block_on(
        enqueue_card_continuation(continuation_env(), "p1", card, RoleId::coder(), "again"));
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  PipelineServices services_ = make_pipeline_services();
  std::mutex mutex_;
  std::vector<std::string> started_;
};

TEST_F(SerialContinuationTest, AReadyCardIsStakedAndItsTurnStartsWithThePrompt) {
  EXPECT_EQ(continue_card("c3"), ContinuationAnswer::Dispatched);
  EXPECT_EQ(status_of("c3"), "doing");
  ASSERT_TRUE(test::eventually([&] { return !started().empty(); }, 20s));
  EXPECT_EQ(started(), (std::vector<std::string>{"c3 coder | again"}));
  ASSERT_TRUE(test::eventually(
      [&] {
        auto entry = services_.live->copy_of("p1");
        return entry && entry->queue.empty() && entry->turns.size() == 1;
      },
      20s));
}

TEST_F(SerialContinuationTest, ACardWaitingOnADependencyIsHandedBackAndNothingStays) {
  EXPECT_EQ(continue_card("c2"), ContinuationAnswer::Declined);
  EXPECT_EQ(status_of("c2"), "up-next");
  EXPECT_TRUE(services_.live->copy_of("p1")->queue.empty());
  EXPECT_TRUE(started().empty());
}

// A hop the drain holds keeps its card's claim only while something will
// release it: a full lane does, a review leg latched until an operator acts
// does not, so that card goes back to up-next and nothing stays queued.
TEST_F(SerialContinuationTest, AHeldHopKeepsItsClaimOnlyWhileSomethingWillReleaseIt) {
  struct Case {
    std::string name;
    bool latched;
    drain::DispatchBounds bounds;
    ContinuationAnswer answer;
    std::string status;
    std::size_t queued;
  };
  const drain::DispatchBounds full_lanes = [](agents::ActivePipeline&,
                                              const drain::ReadinessSnapshot&) {
    return std::vector<agents::QueuedHandoff>{};
  };
  const std::vector<Case> cases = {
      {"full lanes", false, full_lanes, ContinuationAnswer::Dispatched, "doing", 1},
      {"latched review leg", true, drain::release_ready_hops, ContinuationAnswer::Declined,
       "up-next", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.live->drop("p1");
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" +
                               std::string(kContinuationBoard) + "' WHERE id = 'p1'");
    if (c.latched) latch_verification_hold(*services_.live, "p1", "c3");
    drain::DrainEnv env = continuation_env();
    env.bounds = c.bounds;
    EXPECT_EQ(rt::block_on(enqueue_card_continuation(std::move(env), "p1", "c3", RoleId::coder(),
                                                     "again")),
              c.answer);
    EXPECT_EQ(status_of("c3"), c.status);
    EXPECT_EQ(services_.live->copy_of("p1")->queue.size(), c.queued);
  }
  EXPECT_TRUE(started().empty());
}

TEST_F(SerialContinuationTest, AnAskingTurnIsNotTakenForAnotherTurnStillRunning) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.push_back(continuation_turn("asking", RoleId::coder()));
  });
  EXPECT_EQ(continue_card("c3"), ContinuationAnswer::Deferred);
  EXPECT_EQ(status_of("c3"), "up-next");
  EXPECT_EQ(rt::block_on(continue_after_turn(continuation_env(), "asking", "p1", "c3",
                                             RoleId::coder(), "again")),
            ContinuationAnswer::Dispatched);
  ASSERT_TRUE(test::eventually([&] { return started().size() == 1; }, 20s));
  // Another session's running turn still defers.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.clear();
    e.turns.push_back(continuation_turn("other", RoleId::tester()));
  });
  EXPECT_EQ(rt::block_on(continue_after_turn(continuation_env(), "asking", "p1", "c1",
                                             RoleId::coder(), "again")),
            ContinuationAnswer::Deferred);

  // An asking turn that cannot leave (its session is not of the run's
  // generation) declines rather than deferring to itself.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.clear();
    e.queue.clear();
    e.turns.push_back(continuation_turn("asking", RoleId::coder()));
  });
  services_.coordinator->with_run_record(
      "p1", [](PipelineRunRecord& r) { r.current_generation = 7; });
  EXPECT_EQ(rt::block_on(continue_after_turn(continuation_env(), "asking", "p1", "c1",
                                             RoleId::coder(), "again")),
            ContinuationAnswer::Declined);
  EXPECT_TRUE(services_.live->copy_of("p1")->queue.empty());
}

// The asking turn's end lets the hops that waited on it go: they are started,
// not dropped, beside the card's own continuation (which runs or waits its
// turn in the queue, whichever of the two drains comes first).
TEST_F(SerialContinuationTest, HopsWaitingOnTheAskingTurnStartOnceItLeaves) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.push_back(continuation_turn("asking", RoleId::coder()));
    agents::QueuedHandoff waiting;
    waiting.target_role = RoleId::lead();
    waiting.deps = {RoleId::coder()};
    waiting.message = "look at the build";
    e.queue.push_back(waiting);
  });
  EXPECT_EQ(rt::block_on(continue_after_turn(continuation_env(), "asking", "p1", "c3",
                                             RoleId::coder(), "again")),
            ContinuationAnswer::Dispatched);
  const auto lead_started = [&] {
    return std::ranges::any_of(started(), [](const std::string& s) {
      return s.starts_with("- lead | ") && s.find("look at the build") != std::string::npos;
    });
  };
  ASSERT_TRUE(test::eventually(lead_started, 20s));
  const auto card_settled = [&] {
    const auto entry = services_.live->copy_of("p1");
    const bool queued = std::ranges::any_of(
        entry->queue, [](const agents::QueuedHandoff& h) { return h.message == "again"; });
    const bool ran = std::ranges::count(started(), std::string("c3 coder | again")) == 1;
    return queued != ran;
  };
  EXPECT_TRUE(test::eventually(card_settled, 20s));
}

TEST_F(SerialContinuationTest, TheCourseAdvancesToTheNextReadyCardOnlyWhenNothingIsOwed) {
  // A running turn with an escalation hold: the hold is named first.
  services_.live->with_entry(
      "p1", [](agents::ActivePipeline& e) { e.turns = {continuation_turn("s1", RoleId::tester())}; });
  {
    test::LogCapture logs;
    arm_escalation_hold(*services_.live, "p1", LoopKind::Review);
    EXPECT_FALSE(rt::block_on(advance_to_next_card(continuation_env(), "p1", "next")));
    clear_escalation_hold(*services_.live, "p1", LoopKind::Review);
    EXPECT_FALSE(rt::block_on(advance_to_next_card(continuation_env(), "p1", "next")));
    const std::string text = logs.text();
    EXPECT_NE(text.find("skip_reason=escalation-held"), std::string::npos) << text;
    EXPECT_NE(text.find("skip_reason=hop-just-released"), std::string::npos) << text;
  }
  EXPECT_TRUE(started().empty());

  // Idle: c3 is the board's first ready card and its turn starts.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.turns.clear(); });
  EXPECT_TRUE(rt::block_on(advance_to_next_card(continuation_env(), "p1", "next")));
  ASSERT_TRUE(test::eventually([&] { return !started().empty(); }, 20s));
  EXPECT_EQ(started(), (std::vector<std::string>{"c3 coder | next"}));
  EXPECT_EQ(status_of("c3"), "doing");
}

TEST_F(SerialContinuationTest, ACappedWedgedCardOrABoardInReviewIsNotAdvanced) {
  struct Case {
    const char* name;
    std::string board;
    bool capped;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"the only open card is doing and at its cap",
       R"([{"id":"ph1","cards":[{"id":"w1","role":"coder","status":"doing"}]}])", true,
       "advance: wedged card is at its blocked-streak cap -> not Resume-dispatching from the "
       "one-shot kick (KV7-2)"},
      {"every card in review or done",
       R"([{"id":"ph1","cards":[{"id":"r1","status":"review"},{"id":"d1","status":"done"}]}])",
       false,
       "advance: the board has no dispatchable card (blocked / settle / needs-you); the caller's "
       "fallback path decides what happens next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + c.board + "' WHERE id = 'p1'");
    if (c.capped) mark_blocked_streak_capped(*services_.live, "p1", "w1");
    test::LogCapture logs;
    EXPECT_FALSE(rt::block_on(advance_to_next_card(continuation_env(), "p1", "next")));
    EXPECT_EQ(test_lines::count_lines(logs, c.line), 1u);
  }
  EXPECT_TRUE(started().empty());
}

TEST(PickNextCard, ReadyThenDoingThenReviewThenNothing) {
  struct Case {
    const char* name;
    std::string board;
    CardPick want;
  };
  const std::vector<Case> cases = {
      {"a ready card wins over one in progress",
       R"([{"id":"p","cards":[{"id":"a","status":"doing"},{"id":"b","role":"tester","status":"up-next"}]}])",
       {CardPickKind::Dispatchable, course::ReadyCard{"b", RoleId::tester()}, true}},
      {"a card in progress without a role is the coder's",
       R"([{"id":"p","cards":[{"id":"a","status":"doing"},{"id":"b","status":"up-next","dependsOn":["a"]}]}])",
       {CardPickKind::Wedged, course::ReadyCard{"a", RoleId::coder()}, true}},
      {"in review", R"([{"id":"p","cards":[{"id":"a","status":"review"}]}])",
       {CardPickKind::InReview, course::ReadyCard{"a", RoleId::coder()}, true}},
      {"all done", R"([{"id":"p","cards":[{"id":"a","status":"done"}]}])",
       {CardPickKind::Nothing, std::nullopt, true}},
      {"no cards", R"([{"id":"p","cards":[]}])", {CardPickKind::Nothing, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_next_card(c.board), c.want);
  }
  agents::DispatcherMap live;
  EXPECT_TRUE(pipeline_idle(live, "p1"));
  live.with_entry("p1", [](agents::ActivePipeline& e) { e.gated_hops.emplace_back(); });
  EXPECT_FALSE(pipeline_idle(live, "p1"));
}

}  // namespace
}  // namespace qb::pipeline
