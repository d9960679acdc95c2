/*
 * Checks how a plan step is read from an item name, and how CodeRecheck looks again at a rule's
 * approval before it goes through. The fixture writes a verification file in a temporary project,
 * builds an approval that passes, and reads the detailed reason from a slot it shares with the
 * check.
 */
#include "workspace/decisions/code_recheck.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

TEST(CodeRecheck, PlanStepsComeFromTheItemName) {
  struct Case {
    const char* item;
    std::optional<std::string> step;
  };
  for (const auto& c : std::vector<Case>{{"05-ui__5-01-PLAN", "5-01"},
                                         {"05-ui__05-01-login-PLAN", "05-01"},
                                         {"12b__12B.2-04a-PLAN", "12B.2-04a"},
                                         {"05-ui__notes", std::nullopt},
                                         {"a__5-01__x", std::nullopt},
                                         {"5-01-PLAN", std::nullopt}}) {
    // The step sits between the "__" and the "-PLAN" that ends the name, without any words after
    // its number: "05-ui__05-01-login-PLAN" gives "05-01".
    EXPECT_EQ(code_item_plan_step(c.item), c.step) << c.item;
  }
}

struct Recheck : ::testing::Test {
  test::TempDir tmp;
  std::shared_ptr<ReasonSlot> slot = std::make_shared<ReasonSlot>();

  void verification(std::string_view text) {
    const auto dir = tmp.path() / ".planning/phases/05-ui";
    fs::create_directories(dir);
    std::ofstream(dir / "05-VERIFICATION.md") << text;
  }

  Decision rule_approval() {
    Decision d;
    d.tool = "code";
    d.item = "05-ui__05-01-login-PLAN";
    d.via = "rule";
    return d;
  }

  CodeRecheck check() { return {tmp.path(), "05-ui__05-01-login-PLAN", "05-ui", slot}; }
};

TEST_F(Recheck, RefusesWhatChangedAndSaysWhy) {
  verification("---\nstatus: \"passed\" # by tester\n---\n");
  // An empty result lets the approval through. The quotes and the trailing comment around the
  // status do not count against it.
  EXPECT_EQ(check()(rule_approval(), "autonomous"), std::nullopt);
  EXPECT_EQ(slot->take(), std::nullopt);

  struct Case {
    const char* what;
    std::function<void(Decision&)> change;
    const char* level;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"via", [](Decision& d) { d.via = "item-page"; }, "autonomous", "check-not-passed"},
      {"item", [](Decision& d) { d.item = "05-ui__05-02-PLAN"; }, "autonomous",
       "check-not-passed"},
      {"level", [](Decision&) {}, "balanced", "not-autonomous"},
  };
  for (const auto& c : cases) {
    // A fresh passing approval for each case, so the refusal comes from that case's change alone.
    Decision d = rule_approval();
    c.change(d);
    auto refused = check()(d, c.level);
    ASSERT_TRUE(refused) << c.what;
    // The refusal is the same for each cause; just the slot tells them apart.
    EXPECT_EQ(*refused, (StoreRefusal{"rule-changed",
                                      "The item changed before it could be approved on its own."}));
    EXPECT_EQ(slot->take(), c.reason) << c.what;
  }
  // The status match is case-sensitive, so "Passed" is refused.
  verification("---\nstatus: Passed\n---\n");
  EXPECT_TRUE(check()(rule_approval(), "autonomous"));
  EXPECT_EQ(slot->take(), "check-not-passed");
}

}  // namespace
}  // namespace qb::workspace
