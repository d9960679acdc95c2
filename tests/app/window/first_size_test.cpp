/*
 * Checks that the first window takes its wanted size where that fits and shrinks to the work area
 * where it does not.
 */
#include "app/window/first_size.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::shell {
namespace {

TEST(FirstWindowSize, FitsTheWorkAreaOfSmallScreensAndKeepsItsOwnOnLargeOnes) {
  const WindowSize wanted{1440, 900};
  const WindowSize minimum{1024, 720};
  struct Case {
    const char* screen;
    std::optional<WindowSize> work_area;
    FirstSize expected;
  };
  // At 1280x772 both sides shrink while the minimum stays. At 1000x600 the minimum shrinks too,
  // since it could not be met. A 0x0 area counts as unknown.
  const std::vector<Case> cases = {
      {"a large screen", WindowSize{1920, 1050}, {{1440, 900}, {1024, 720}}},
      {"exactly the size", WindowSize{1440, 900}, {{1440, 900}, {1024, 720}}},
      {"1280x800 with a panel", WindowSize{1280, 772}, {{1280, 772}, {1024, 720}}},
      {"below the minimum", WindowSize{1000, 600}, {{1000, 600}, {1000, 600}}},
      {"no monitor known", std::nullopt, {{1440, 900}, {1024, 720}}},
      {"an empty work area", WindowSize{0, 0}, {{1440, 900}, {1024, 720}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_window_size(wanted, minimum, c.work_area), c.expected) << c.screen;
}

}  // namespace
}  // namespace qb::shell
