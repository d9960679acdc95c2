/*
 * Checks the order that compare_semver gives two parsed versions, and how parse_node_version picks
 * one version out of several lines.
 */
#include "util/semver.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(SemVer, PrecedenceFollowsThePreReleaseRules) {
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "2.0.0",         "10.0.0"};
  // Compares each version with itself and with the others both ways round, so 1.0.0-beta.2 must
  // come before 1.0.0-beta.11: numeric parts compare as numbers, not as text.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      const int c = compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[j]));
      EXPECT_EQ(c < 0, i < j);
      EXPECT_EQ(c == 0, i == j);
    }
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+build.1"), *parse_semver("1.0.0")), 0);
}

TEST(SemVer, NodeVersionIsTheFirstNonBlankLine) {
  EXPECT_EQ(parse_node_version("\n  v22.11.0 \nv1.0.0")->minor, 11u);
  // The first non-blank line decides alone: "node" does not parse, and the good line below it is
  // not tried.
  EXPECT_FALSE(parse_node_version("node\nv22.0.0"));
  EXPECT_FALSE(parse_node_version(" \n"));
  EXPECT_FALSE(parse_node_version("vv22.0.0"));
}

}  // namespace
}  // namespace qb
