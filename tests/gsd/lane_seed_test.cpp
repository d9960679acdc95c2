/*
 * Checks how lane_seed_for_turn picks a lane kind from the stage, the role flag and the text, and
 * when it gives no seed.
 */
#include "gsd/lane_seed.h"

#include <gtest/gtest.h>

namespace qb::gsd {
namespace {

TEST(LaneSeedForTurn, KindFollowsTheStageAndTheRole) {
  // An empty first argument counts like a missing one.
  EXPECT_EQ(lane_seed_for_turn(std::string(), "claude", true, "s1", "sess", ""), std::nullopt);
  EXPECT_EQ(lane_seed_for_turn(std::nullopt, "claude", true, "s1", "sess", ""), std::nullopt);
  // A stage outranks the role flag, and an empty text becomes no text.
  auto stage = lane_seed_for_turn("p1", "claude", true, "s1", "sess", "");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->kind, LaneKind::ChainStep);
  EXPECT_EQ(stage->stage_text, std::nullopt);
  EXPECT_EQ(lane_seed_for_turn("p1", "claude", true, std::nullopt, "sess", "t")->kind,
            LaneKind::RoleTurn);
  EXPECT_EQ(lane_seed_for_turn("p1", "claude", false, std::nullopt, "sess", "t")->stage_text, "t");
  EXPECT_EQ(lane_seed_for_turn("p1", "claude", false, std::nullopt, "sess", "")->kind,
            LaneKind::ChatTurn);
}

}  // namespace
}  // namespace qb::gsd
