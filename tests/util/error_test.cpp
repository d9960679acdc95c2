/*
 * Checks that a failed Result leaves the calling function at once, through ASSIGN_OR_RETURN with a
 * value and through TRY without one, its kind and message unchanged.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorKind::InvalidInput, "The value must be positive.");
  return v;
}

Result<int> doubled(int v) {
  ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Result<void> check_both(int a, int b) {
  TRY(parse_positive(a));
  TRY(parse_positive(b));
  return {};
}

TEST(Error, PropagationStopsAtFirstFailureAndKeepsItsSentence) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message(), "The value must be positive.");
  EXPECT_TRUE(check_both(1, 2));
  // The first value passes, so only the second TRY can fail here.
  EXPECT_FALSE(check_both(1, 0));
}

}  // namespace
}  // namespace qb
