/*
 * Checks in tables how a plan bullet is recognised and how the tags at its end are split from its
 * title. plan_list_item_text turns a raw line into item text or nullopt, and
 * strip_plan_bullet_tags takes such text apart into a title and optional tags.
 */
#include "board/plan_bullet.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qb::agents {
namespace {

TEST(PlanBullet, ListItemsAreDashStarOrNumberedFollowedBySpace) {
  struct Case {
    const char* line;
    std::optional<std::string> item;
  };
  // A marker with no text after it gives nullopt, not an empty item, as both "1." and "- " show.
  const Case cases[] = {
      {"- Build the menu (role: coder)", "Build the menu (role: coder)"},
      {"   * Spaced  ", "Spaced"},
      {"12) Ship it", "Ship it"},
      {"3. Third", "Third"},
      {"-Build", std::nullopt},
      {"+ x", std::nullopt},
      {"1.", std::nullopt},
      {"- ", std::nullopt},
      {"a) letter", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_list_item_text(c.line), c.item) << c.line;
}

TEST(PlanBullet, TrailingTagsAreTakenRightmostFirstOncePerKind) {
  struct Case {
    const char* bullet;
    PlanBulletTags tags;
  };
  using V = std::vector<std::string>;
  // Expected tags stand in the order title, after, role, key, milestone. With two roles the right
  // one wins and the other stays in the title; a tag that is the whole bullet, or has no value,
  // stays text.
  const Case cases[] = {
      {"Build the menu (role: Coder) (after: Draw the art)",
       {"Build the menu", V{"Draw the art"}, "Coder", std::nullopt, std::nullopt}},
      {"Build (role: coder) (ROLE: tester)",
       {"Build (role: coder)", std::nullopt, "tester", std::nullopt, std::nullopt}},
      {"(role: coder)", {"(role: coder)", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"Build (afterwards)",
       {"Build (afterwards)", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"Draw it (after: Build the map (big))",
       {"Draw it", V{"Build the map (big)"}, std::nullopt, std::nullopt, std::nullopt}},
      {"Ship (key: p1) (milestone: Beta)", {"Ship", std::nullopt, std::nullopt, "p1", "Beta"}},
      {"Ship (role:)", {"Ship (role:)", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_plan_bullet_tags(c.bullet), c.tags) << c.bullet;
}

TEST(PlanBullet, NestedOrUnbalancedParenthesesKeepTheBulletAndWarn) {
  qb::test::LogCapture log;
  // Parentheses inside a tag's value are accepted above; here the tag sits inside another group,
  // or a group never closes. Each bullet warns once, hence the count of two.
  for (const char* bullet : {"Fix (see (after: Login))", "Fix (broken"}) {
    PlanBulletTags tags = strip_plan_bullet_tags(bullet);
    EXPECT_EQ(tags.title, bullet);
    EXPECT_FALSE(tags.after || tags.role || tags.key || tags.milestone);
  }
  EXPECT_EQ(log.count("plan bullet has nested or unbalanced tag parentheses"), 2u);
}

}  // namespace
}  // namespace qb::agents
