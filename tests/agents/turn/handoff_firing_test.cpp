// Which handoff rule an event of a running turn fires: the trigger and the
// source role, the latch per emitting card, the queue behind a dependency
// still running, and the Lead plan held for the user's approval.

#include "agents/turn/handoff_firing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.h"

namespace qb::agents::turn {
namespace {

using pipeline::HandoffRuleId;
using R = HandoffRuleId;

// Sets the Coder in both `role` and `roles`, so a lookup through either field finds it. The turn
// counts as running only once a test pushes it into an entry's `turns`.
RunningRoleTurn coder_turn(std::string session, std::string card) {
  RunningRoleTurn turn;
  turn.session_id = std::move(session);
  turn.role = RoleId::coder();
  turn.roles = {RoleId::coder()};
  turn.card_id = std::move(card);
  return turn;
}

// Success has its own factory; a failing kind goes through `with_outcome` with an empty outcome,
// so these cases differ by kind alone.
events::AgentEvent firing_result(events::ResultSubtype::Kind kind) {
  events::ResultEvent result;
  result.subtype = kind == events::ResultSubtype::Kind::Success
                       ? events::ResultSubtype::success()
                       : events::ResultSubtype::with_outcome(kind, {});
  return result;
}

class HandoffFiring : public ::testing::Test {
 protected:
  // The input keeps a pointer to `event`, not a copy, so callers must pass an event that outlives
  // the decision: a named local or an element of a case table, never a temporary.
  HandoffInput input(std::optional<RoleId> role, const events::AgentEvent& event,
                     std::optional<std::string> card = "c1") {
    HandoffInput in;
    in.project_id = "p1";
    in.event = &event;
    in.rules = pipeline::parse_handoff_rules("");
    in.role = std::move(role);
    // The turn whose event is being decided. Tests that list running turns reuse this id to mark
    // which of them is the ended one.
    in.session_id = "s-ended";
    in.emitting_card = std::move(card);
    in.output = [](const RoleId& role) { return "output of " + to_string(role); };
    return in;
  }
  // A snapshot: decisions made after the call do not show in it. A project without an entry reads
  // as an empty one.
  ActivePipeline entry() { return live_.copy_of("p1").value_or(ActivePipeline{}); }

  DispatcherMap live_;
  AgentState agents_;
};

// An empty `fired` means the event must start no hop.
struct HopFireCase {
  std::string name;
  std::optional<RoleId> role;
  events::AgentEvent event;
  std::optional<FiredHop> fired;
};

TEST_F(HandoffFiring, TheEventAndTheEndedRoleChooseTheRule) {
  using K = events::ResultSubtype::Kind;
  // Success fires for the Coder and the Lead, failure for the Tester. The Lead's hop carries no
  // card even though the input names c1, while the other two hops keep it.
  const std::vector<HopFireCase> cases = {
      {"coder success", RoleId::coder(), firing_result(K::Success),
       FiredHop{R::CoderHop, RoleId::coder(), RoleId::reviewer(), "c1"}},
      {"coder failure", RoleId::coder(), firing_result(K::RetryableFailure), std::nullopt},
      {"tester failure", RoleId::tester(), firing_result(K::NonRetryableFailure),
       FiredHop{R::TesterBlock, RoleId::tester(), RoleId::reviewer(), "c1"}},
      {"tester success", RoleId::tester(), firing_result(K::Success), std::nullopt},
      {"a text delta", RoleId::coder(), events::AssistantDelta{"done", std::nullopt},
       std::nullopt},
      {"lead success without the gate", RoleId::lead(), firing_result(K::Success),
       FiredHop{R::LeadPlan, RoleId::lead(), RoleId::coder(), std::nullopt}},
      {"a turn without a role", std::nullopt, firing_result(K::Success), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new map for each case: they share project p1 and card c1, so a latch left by one case
    // could suppress a later one.
    DispatcherMap live;
    auto decision = decide_handoff(live, agents_, input(c.role, c.event));
    EXPECT_EQ(decision.fired, c.fired) << c.name;
  }
}

TEST_F(HandoffFiring, ASecondResultForTheSameCardIsCollapsedOnce) {
  test::LogCapture logs;
  const auto event = firing_result(events::ResultSubtype::Kind::Success);
  auto first = decide_handoff(live_, agents_, input(RoleId::coder(), event));
  // Same map and same card as the first call, so this one meets the latch that call set.
  auto second = decide_handoff(live_, agents_, input(RoleId::coder(), event));
  ASSERT_TRUE(first.fired);
  EXPECT_EQ(first.fired->rule, R::CoderHop);
  EXPECT_FALSE(second.fired);
  // The group's partner is latched with it, for this card only.
  EXPECT_TRUE(entry().latched_hops.contains({R::CoderTestHop, std::string("c1")}));
  // Latches are keyed by rule and card, so c1's leave c2 free to fire.
  auto other_card = decide_handoff(live_, agents_, input(RoleId::coder(), event, "c2"));
  EXPECT_TRUE(other_card.fired);
  const std::string text = logs.text();
  // coder_hop is latched and coder_test_hop with it: both collapse on the second result.
  EXPECT_EQ(test::LogCapture::count(text, "\"decision\":\"collapsed_duplicate\""), 2U) << text;
  // Both collapse lines name c1; the first firing and c2's add no further mention of it.
  EXPECT_EQ(test::LogCapture::count(text, "\"emitting_card\":\"c1\""), 2U);
}

TEST_F(HandoffFiring, ACoderStillRunningElsewhereQueuesTheReviewerHandoff) {
  // The ended turn is still listed when its result is decided, next to a second Coder busy with
  // c2. Only that second one makes the hop wait.
  live_.with_entry("p1", [](ActivePipeline& e) {
    e.turns.push_back(coder_turn("s-ended", "c1"));
    e.turns.push_back(coder_turn("s-other", "c2"));
  });
  const auto event = firing_result(events::ResultSubtype::Kind::Success);
  // Taken on both sides of the call, so the queue time can be checked as a range instead of an
  // exact value.
  const auto before = std::chrono::system_clock::now();
  auto decision = decide_handoff(live_, agents_, input(RoleId::coder(), event));
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(decision.fired);
  const ActivePipeline e = entry();
  ASSERT_EQ(e.queue.size(), 1U);
  const QueuedHandoff& hop = e.queue.front();
  EXPECT_EQ(static_cast<const RoleId&>(hop.target_role), RoleId::reviewer());
  EXPECT_EQ(hop.trigger_rule_id, R::CoderHop);
  // The hop waits on a role, not on a session: s-other appears here as the Coder.
  EXPECT_EQ(hop.deps, std::vector<RoleId>{RoleId::coder()});
  EXPECT_EQ(hop.subject_card_id, "c1");
  EXPECT_EQ(hop.source_session_id, "s-ended");
  EXPECT_NE(hop.message.find("output of coder"), std::string::npos) << hop.message;
  // Its queue time, by which the dispatch bounds age an orphan out.
  ASSERT_TRUE(hop.enqueued_at);
  EXPECT_GE(*hop.enqueued_at, before);
  EXPECT_LE(*hop.enqueued_at, after);

  // Only the ended turn itself: it is no dependency of its own hop.
  DispatcherMap alone;
  // A separate map, because `live_` still lists s-other and would queue the hop again.
  alone.with_entry("p1", [](ActivePipeline& e) {
    e.turns.push_back(coder_turn("s-ended", "c1"));
  });
  EXPECT_TRUE(decide_handoff(alone, agents_, input(RoleId::coder(), event)).fired);
}

struct LeadGateCase {
  std::string name;
  std::string tier;
  std::string plan;
  PlanCheckResult check;
};

// With the gate enabled the Lead's hop is parked in `gated_hops` whatever the plan check says:
// pass, fail and skipped all hold it. The check is only recorded beside it.
TEST_F(HandoffFiring, TheLeadApproveGateHoldsThePlanHopAndRecordsItsCheck) {
  const std::string pass = "1. Build it\nquillbark_plan_verdict: pass";
  const std::string fail = "1. Build it\nquillbark_plan_verdict: fail\n- no tests planned";
  const std::string none = "1. Build it";
  // The size in each expected check is that of the whole plan text, verdict line included: 40 for
  // the passing plan, 11 for the one without a verdict. In the draft case the tier decides first,
  // so a plan that says pass is still recorded as skipped.
  const std::vector<LeadGateCase> cases = {
      {"pass", "standard", pass, {"pass", {}, 0, pass.size(), {}, {}, std::nullopt}},
      {"fail", "standard", fail,
       {"fail", {"no tests planned"}, 0, fail.size(), {}, {}, std::nullopt}},
      {"no sentinel", "standard", none, {"skipped", {}, 0, none.size(), {}, {}, "no_sentinel"}},
      {"draft", "draft", pass, {"skipped", {}, 0, pass.size(), {}, {}, "tier_draft"}},
  };
  const auto event = firing_result(events::ResultSubtype::Kind::Success);
  for (const auto& c : cases) {
    DispatcherMap live;
    AgentState agents;
    agents.quality_tiers.entries["p1"] = c.tier;
    // The Lead's plan belongs to no card, so none is given as the emitting one.
    HandoffInput in = input(RoleId::lead(), event, std::nullopt);
    // Without this switch a Lead success fires LeadPlan straight away, as the rule table test
    // above expects.
    in.rules[R::LeadApprove].enabled = true;
    in.output = [&](const RoleId&) { return c.plan; };
    test::LogCapture logs;
    EXPECT_FALSE(decide_handoff(live, agents, in).fired) << c.name;
    // `at` throws when nothing was recorded, so a skipped check must leave an entry too.
    EXPECT_EQ(agents.plan_checks.at("p1"), c.check) << c.name;
    const ActivePipeline e = live.copy_of("p1").value_or(ActivePipeline{});
    ASSERT_EQ(e.gated_hops.size(), 1U) << c.name;
    EXPECT_EQ(static_cast<const RoleId&>(e.gated_hops.front().target_role), RoleId::coder());
    EXPECT_EQ(e.gated_hops.front().trigger_rule_id, R::LeadApprove);
    // Waiting for approval is kept apart from waiting on a running role: the held hop must not
    // also sit in the queue.
    EXPECT_TRUE(e.queue.empty());
    EXPECT_EQ(logs.count(std::string(kLeadApproveGateLine)), 1U) << c.name;
  }
}

}  // namespace
}  // namespace qb::agents::turn
