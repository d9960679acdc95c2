/*
 * Checks the strict parsing and ordering of kit versions, and the looser test for a version text
 * that may go into a file name. Installed versions are compared with the pin 1.19.0.
 */
#include "gsd/kit/kit_version.h"

#include <gtest/gtest.h>

#include "gsd/kit/detect.h"

namespace qb::gsd {
namespace {

TEST(GsdKitVersion, InstalledVersionsCompareWithThePin) {
  // None means there is no version at all, and Unknown means there is one that does not parse: a
  // leading v, a missing part or a leading zero is enough.
  const struct {
    std::optional<std::string> version;
    Comparison expected;
  } cases[] = {
      {std::nullopt, Comparison::None},     {"1.19.0", Comparison::Matches},
      {"v1.19.0", Comparison::Unknown},     {"1.19", Comparison::Unknown},
      {"01.19.0", Comparison::Unknown},     {"unknown", Comparison::Unknown},
      {"1.19.0+local", Comparison::Newer},  {"1.19.0-rc.1", Comparison::Older},
      {"1.20.0-beta.1", Comparison::Newer}, {"1.18.9", Comparison::Older},
      {"1.19.1", Comparison::Newer},        {"1.19.0-rc.01", Comparison::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_with_pin(c.version, "1.19.0"), c.expected) << c.version.value_or("none");
}

TEST(GsdKitVersion, PrecedenceFollowsSemanticVersionsThenBuildMetadata) {
  // Each version is compared with its neighbour, so the 12 entries make 11 checks. Semantic
  // versioning ignores build metadata in precedence, but here it breaks ties, which puts 1.0.0
  // below 1.0.0+build.1. Numeric parts compare as numbers: beta.2 comes before beta.11.
  const char* ascending[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",    "1.0.0",         "1.0.0+build.1",
                             "1.0.0+build.2", "1.0.1",         "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_kit_version(ascending[i]);
    auto higher = parse_kit_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(compare_kit_versions(*lower, *higher) < 0)
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(parse_kit_version("24.17.0-pre+b.7")->text(), "24.17.0-pre+b.7");
}

TEST(GsdKitVersion, PlainVersionsMayNameFiles) {
  for (const char* ok : {"1.19.0", "1.19.0+local", "v2_beta", "a"})
    EXPECT_TRUE(is_plain_version(ok)) << ok;
  // Refuses empty text, a dot at either end, a leading dash, a slash, a space and a text of 65
  // characters.
  const std::string bad[] = {"", ".1", "1.", "1/2", "1 2", "-1", std::string(65, '1')};
  for (const std::string& text : bad) EXPECT_FALSE(is_plain_version(text)) << text;
}

}  // namespace
}  // namespace qb::gsd
