#include "board/milestone_reorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::course {
namespace {

TEST(MovedMilestone, OneMovedIsRecognisedAndOfTwoSwappedTheFirst) {
  using Ids = std::vector<std::string>;
  struct Case {
    Ids before, after;
    std::optional<std::size_t> moved;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "C"}, {"C", "A", "B"}, 2},  // C to the front
      {{"A", "B", "C"}, {"B", "C", "A"}, 0},  // A to the back
      {{"A", "B", "C"}, {"B", "A", "C"}, 0},  // a swap reports the one that stood first
      {{"A", "B", "C", "D"}, {"B", "A", "D", "C"}, 0},  // no single move: the first change
      {{"A", "B"}, {"A", "B"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_moved_position(c.before, c.after), c.moved);
}

}  // namespace
}  // namespace qb::course
