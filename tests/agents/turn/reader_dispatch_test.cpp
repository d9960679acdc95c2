// The reader's dispatch: the handoff rules fitted to the seated crew and
// the ledger row of a recorded plan check.

#include "agents/turn/reader_dispatch.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace qb::agents::turn {
namespace {

// Reads one hop's switch out of the gated rules text. An absent name reads as off, so an entry in
// a case's off list passes whether the gate disabled the hop or left it out. The text must be a
// JSON object and the named setting an object with a boolean enabled field; anything else throws
// and fails the test.
bool rule_on(const std::string& rules, std::string_view name) {
  auto value = boost::json::parse(rules);
  const auto* setting = value.as_object().if_contains(name);
  return setting && setting->as_object().at("enabled").as_bool();
}

// One crew with its settings and the hops expected on and off. A hop named in neither list goes
// unchecked, as coder_test_hop does in the case without a reviewer seat.
struct SeatCase {
  std::string name;
  std::string rules;
  // Filled by position in the table: the crew, then flags for research returned, designer on its
  // own card, right-sized verify leg and waived research leg. Swapping two flags would still
  // compile.
  SeatFacts facts;
  std::vector<std::string> on;
  std::vector<std::string> off;
};

// Tester and reviewer seats decide the coder's hops together. Lead, coder and tester alone give
// coder_test_hop; add the right-sized verify leg and that hop goes off, but coder_hop replaces it
// only if a reviewer is seated, otherwise both stay off. An unreadable crew is not treated as one
// without a reviewer: it keeps coder_hop.
TEST(SeatGate, TheSeatedCrewSwitchesTheHopsItCannotTake) {
  const RoleId designer = RoleId::custom("designer");
  const std::set<RoleId> solo{RoleId::lead(), RoleId::coder(), RoleId::reviewer()};
  const std::set<RoleId> tested{RoleId::lead(), RoleId::coder(), RoleId::tester()};
  const std::set<RoleId> tested_and_reviewed{RoleId::lead(), RoleId::coder(), RoleId::tester(),
                                             RoleId::reviewer()};
  const std::set<RoleId> research{RoleId::lead(), RoleId::coder(), RoleId::researcher()};
  const std::vector<SeatCase> cases = {
      {"no tester: coder_hop whatever the settings say",
       R"({"coder_hop":false,"coder_test_hop":true})", SeatFacts{solo}, {"coder_hop"},
       {"coder_test_hop"}},
      {"a tester", "{}", SeatFacts{tested}, {"coder_test_hop"}, {"coder_hop"}},
      {"a tester but a right-sized verify leg", "{}",
       SeatFacts{tested_and_reviewed, false, false, true, false}, {"coder_hop"},
       {"coder_test_hop"}},
      // Nobody could judge the card coder_hop holds at review.
      {"no reviewer seat", "{}", SeatFacts{{RoleId::coder()}}, {}, {"coder_hop"}},
      {"no reviewer, a right-sized verify leg", "{}", SeatFacts{tested, false, false, true, false},
       {}, {"coder_hop", "coder_test_hop"}},
      {"a crew that cannot be read", "{}", SeatFacts{}, {"coder_hop"}, {"coder_test_hop"}},
      {"a researcher before the research", "{}", SeatFacts{research},
       {"lead_research_hop", "research_return_hop"}, {"research_hop", "lead_plan"}},
      {"a researcher once the research returned", "{}", SeatFacts{research, true},
       {"lead_plan"}, {"lead_research_hop", "research_return_hop"}},
      {"a waived research leg", "{}", SeatFacts{research, false, false, false, true},
       {"lead_plan", "research_hop"}, {"lead_research_hop"}},
      {"a designer on another card: author hop only when asked for",
       R"({"design_author_hop":true})", SeatFacts{{RoleId::coder(), designer}},
       {"design_author_hop"}, {"design_owner_hop"}},
      {"a designer on its own card", "{}", SeatFacts{{RoleId::coder(), designer}, false, true},
       {"design_owner_hop"}, {"design_author_hop"}},
      {"an owner hop the user switched off stays off", R"({"design_owner_hop":false})",
       SeatFacts{{RoleId::coder(), designer}, false, true}, {}, {"design_owner_hop"}},
      {"rules that are not an object", "not json", SeatFacts{solo}, {"coder_hop", "lead_plan"},
       {"coder_test_hop"}},
  };
  for (const auto& c : cases) {
    // Every case is gated afresh from its own settings text, so the order of the table does not
    // matter.
    const std::string gated = seat_gated_rules(c.rules, c.facts);
    for (const auto& name : c.on) EXPECT_TRUE(rule_on(gated, name)) << c.name << ": " << name;
    for (const auto& name : c.off) EXPECT_FALSE(rule_on(gated, name)) << c.name << ": " << name;
  }
  // An object setting keeps its other fields; rules outside the gate are left alone.
  const std::string kept =
      seat_gated_rules(R"({"coder_hop":{"enabled":false,"rounds":4},"rev_loop":false})",
                       SeatFacts{solo});
  // The input already holds coder_hop as an object, so the gate has to edit it in place; replacing
  // it would lose rounds.
  EXPECT_EQ(boost::json::parse(kept).at("coder_hop").at("rounds").as_int64(), 4);
  // Read directly because rev_loop must still be a bare boolean, which rule_on would reject.
  EXPECT_FALSE(boost::json::parse(kept).at("rev_loop").as_bool());
}

// Parsing is all or nothing: one entry that is not text empties the whole crew, so ["coder",3]
// does not yield a crew of just the coder.
TEST(SeatGate, TheCrewIsReadFromAListOfTexts) {
  EXPECT_EQ(parse_role_order(R"(["lead","coder","designer"])"),
            (std::set<RoleId>{RoleId::lead(), RoleId::coder(), RoleId::custom("designer")}));
  EXPECT_TRUE(parse_role_order(R"({"coder":1})").empty());
  EXPECT_TRUE(parse_role_order(R"(["coder",3])").empty());
}

// A skipped check picks its row by the reason in the last field: tier_draft gives the system's
// tier row, another reason is copied into the Lead's row, and a missing one is recorded as
// no_sentinel.
TEST(PlanCheckLedger, EachVerdictGivesItsRow) {
  const std::vector<std::pair<PlanCheckResult, PlanCheckRow>> cases = {
      {{"pass", {}, 0, 12, {}, {}, std::nullopt},
       {"plan_check_pass", "Lead", R"({"artifact_char_count":12,"criteria_ids_checked":[]})"}},
      {{"fail", {"no tests"}, 0, 9, {}, {}, std::nullopt},
       {"plan_check_fail", "Lead",
        R"({"artifact_char_count":9,"criteria_ids_unmet":[],"findings":["no tests"]})"}},
      {{"skipped", {}, 0, 9, {}, {}, "tier_draft"},
       {"tier_skipped_plan_check", "system", R"({"quality_tier":"draft","reason":"tier_draft"})"}},
      {{"skipped", {}, 0, 9, {}, {}, "reviews_plan_off"},
       {"plan_check_skipped", "Lead", R"({"reason":"reviews_plan_off"})"}},
      {{"skipped", {}, 0, 9, {}, {}, std::nullopt},
       {"plan_check_skipped", "Lead", R"({"reason":"no_sentinel"})"}},
  };
  // Three cases share the verdict "skipped", so a failure among them is told apart by the printed
  // rows, not by this label.
  for (const auto& [check, row] : cases) EXPECT_EQ(plan_check_row(check), row) << check.verdict;
}

}  // namespace
}  // namespace qb::agents::turn
