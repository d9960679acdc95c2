/*
 * Checks the handoff rules as plain data: how settings text is laid over the defaults, what the
 * fixed table says about routes and groups, and how taken hops are latched. Parsing begins from a
 * full set of defaults and replaces single rules, so expected results are written as the defaults
 * plus a change. Latches are kept per rule and card but cleared per group, which ties the last
 * test to the group table.
 */
#include "core/pipeline/handoff_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::pipeline {
namespace {

using R = HandoffRuleId;

// Sets bit n for an enabled rule whose id has the value n, so ids 0 and 2 give 5. Ids must stay
// below 32 to fit the mask.
std::uint32_t enabled_mask(const HandoffRules& rules) {
  std::uint32_t mask = 0;
  for (const auto& [id, rule] : rules)
    if (rule.enabled) mask |= 1u << static_cast<unsigned>(id);
  return mask;
}

TEST(HandoffRules, UnreadableTextGivesTheSixteenDefaults) {
  // "{}" is valid but empty, and ends in the same defaults as text that is broken or not an
  // object.
  for (std::string_view text : {"", "null", "[]", "{bad", "\"x\"", "{}"}) {
    HandoffRules rules = parse_handoff_rules(text);
    ASSERT_EQ(rules.size(), 16u) << text;
    EXPECT_EQ(enabled_mask(rules), kDefaultEnabledMask) << text;
    for (const auto& [id, rule] : rules) EXPECT_EQ(rule.rounds, 2u) << text;
  }
}

TEST(HandoffRules, EachMemberReplacesItsRuleAsTheReaderSays) {
  struct Case {
    std::string member;
    R rule;
    HandoffRule expected;
  };
  // A bare boolean changes only `enabled` and keeps 2 rounds. An object without a true boolean
  // `enabled` is off. Whole rounds are clamped to 1 to 5, so 0 gives 1 and 9 gives 5, while -1 and
  // 2.5 fall back to 2. Null or a string leaves the default rule.
  const std::vector<Case> cases = {
      {R"("request_hop":true)", R::RequestHop, {2, true}},
      {R"("request_hop":{"rounds":4})", R::RequestHop, {4, false}},
      {R"("rev_loop":{"enabled":true,"rounds":0})", R::RevLoop, {1, true}},
      {R"("rev_loop":{"enabled":true,"rounds":9})", R::RevLoop, {5, true}},
      {R"("rev_loop":{"enabled":true,"rounds":-1})", R::RevLoop, {2, true}},
      {R"("rev_loop":{"enabled":true,"rounds":2.5})", R::RevLoop, {2, true}},
      {R"("rev_loop":{"enabled":true,"rounds":18446744073709551615})", R::RevLoop, {5, true}},
      {R"("rev_loop":{"enabled":"yes","rounds":3})", R::RevLoop, {3, false}},
      {R"("tester_block":null)", R::TesterBlock, {2, true}},
      {R"("tester_block":"off")", R::TesterBlock, {2, true}},
      {R"("tester_block":false)", R::TesterBlock, {2, false}},
  };
  for (const Case& c : cases) {
    HandoffRules rules = parse_handoff_rules("{" + c.member + "}");
    EXPECT_EQ(handoff_rule_lookup(rules, c.rule), c.expected) << c.member;
  }
  // The misspelt key is ignored and does not spoil its neighbour.
  HandoffRules mixed =
      parse_handoff_rules(R"({"coder_hop":{"enabled":true,"rounds":4},"coder_hopp":false})");
  HandoffRules defaults = parse_handoff_rules("");
  defaults[R::CoderHop] = {4, true};
  EXPECT_EQ(mixed, defaults);
  // A rule absent from the map still yields the default of 2 rounds.
  EXPECT_EQ(handoff_rule_rounds(HandoffRules{}, R::RevLoop), 2u);
}

TEST(HandoffRules, RoutesGroupsAndReviewRulesFollowTheTable) {
  HandoffRoute check = handoff_rule_route(R::DesignCheckHop);
  EXPECT_EQ(check.sources, (std::vector<RoleId>{RoleId::coder(), RoleId::custom("designer")}));
  EXPECT_EQ(check.target, RoleId::custom("designer"));
  HandoffRoute request = handoff_rule_route(R::RequestHop);
  EXPECT_TRUE(request.sources.empty());
  EXPECT_FALSE(request.owner);
  EXPECT_FALSE(handoff_rule_route(R::LeadApprove).owner);
  EXPECT_EQ(handoff_rule_route(R::LeadPlan).owner, RoleId::lead());

  // Asking with either member yields the same group in the same order.
  EXPECT_EQ(handoff_rule_latch_group(R::CoderTestHop),
            (std::vector<R>{R::CoderHop, R::CoderTestHop}));
  EXPECT_EQ(handoff_rule_latch_group(R::CoderHop), (std::vector<R>{R::CoderHop, R::CoderTestHop}));
  EXPECT_EQ(handoff_rule_latch_group(R::DesignOwnerHop),
            (std::vector<R>{R::DesignAuthorHop, R::DesignOwnerHop}));
  EXPECT_EQ(handoff_rule_latch_group(R::RevLoop), (std::vector<R>{R::RevLoop}));
  EXPECT_EQ(handoff_rule_latch_class(R::RequestHop), 1);
  EXPECT_EQ(handoff_rule_latch_class(R::LeadApprove), 2);
  EXPECT_EQ(handoff_rule_latch_class(R::BigPlan), 3);

  EXPECT_EQ(review_rule_of_role(RoleId::coder()), R::CoderHop);
  EXPECT_EQ(review_rule_of_role(RoleId::tester()), R::TesterBlock);
  EXPECT_EQ(review_rule_of_role(RoleId::custom("designer")), R::DesignOwnerHop);
  // A custom role has a review rule only if the table knows it: "designer" does, "artist" does
  // not.
  for (const RoleId& none : {RoleId::lead(), RoleId::reviewer(), RoleId::researcher(),
                             RoleId::custom("artist")})
    EXPECT_FALSE(review_rule_of_role(none)) << to_string(none);
}

TEST(HandoffRules, ClearingAGroupRemovesItsRulesForEveryCard) {
  LatchedHops latched;
  EXPECT_TRUE(latch_hop(latched, R::LeadPlan, "A"));
  // The second latch of the same rule and card reports false, which is how a caller learns that
  // the hop was already taken.
  EXPECT_FALSE(latch_hop(latched, R::LeadPlan, "A"));
  latch_hop(latched, R::LeadPlan, "B");
  latch_hop(latched, R::LeadResearchHop, std::nullopt);
  latch_hop(latched, R::CoderHop, "A");
  // Named by one member, the whole group goes: LeadPlan for A and B, and the entry without a card.
  // CoderHop belongs to another group and stays.
  clear_latch_group(latched, R::LeadResearchHop);
  EXPECT_EQ(latched, (LatchedHops{{R::CoderHop, "A"}}));
}

}  // namespace
}  // namespace qb::pipeline
