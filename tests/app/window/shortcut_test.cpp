/*
 * Checks that the bug report shortcut needs Control and Shift together, the third flag clear, and
 * B in either case.
 */
#include <gtest/gtest.h>

#include "app/window/window_shell.h"

namespace qb::shell {
namespace {

TEST(BugReportShortcut, OnlyControlShiftBCounts) {
  struct Case {
    bool control, shift, other;
    char32_t key;
    bool expected;
  } cases[] = {
      {true, true, false, U'B', true},    {true, true, false, U'b', true},
      {true, false, false, U'b', false},  {false, true, false, U'B', false},
      {true, true, true, U'B', false},    {true, true, false, U'n', false},
      {false, false, false, U'b', false},
  };
  // The three flags and the key's code are printed on failure, because the cases carry no name.
  for (const auto& c : cases) {
    EXPECT_EQ(is_bug_report_shortcut(c.control, c.shift, c.other, c.key), c.expected)
        << c.control << c.shift << c.other << static_cast<int>(c.key);
  }
}

}  // namespace
}  // namespace qb::shell
