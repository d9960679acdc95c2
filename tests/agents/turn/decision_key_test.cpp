// The decision key: SipHash checked against the reference vectors, and the
// same decision with other spacing keyed alike.

#include "agents/turn/decision_key.h"

#include <gtest/gtest.h>

namespace qb::agents::turn {
namespace {

TEST(DecisionKey, SipHashMatchesTheReferenceVectors) {
  // The published SipHash-2-4 vectors: key 00..0f, messages of 0 and 15 bytes.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen.push_back(c);
  EXPECT_EQ(siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(DecisionKey, SpacingDoesNotChangeTheKeyAndTheReferenceWins) {
  using markers::DecisionMarker;
  const DecisionMarker plain{"Use SQLite", "one file, no server", std::nullopt, std::nullopt,
                             std::nullopt};
  const DecisionMarker spaced{"  Use\t SQLite ", "one file,\n  no server", "high", std::nullopt,
                              std::nullopt};
  const DecisionMarker other{"Use SQLite", "one file, a server", std::nullopt, std::nullopt,
                             std::nullopt};
  const std::string key = decision_key(plain);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(decision_key(spaced), key);
  // SipHash-1-3 with zero keys over the text's bytes and a closing 0xFF, as
  // an independent SipHash-1-3 hasher gives it for these two texts.
  EXPECT_EQ(key, "6e1e954c136718e3");
  EXPECT_NE(decision_key(other), key);
  // The summary and detail are kept apart: moving a word across changes the key.
  EXPECT_NE(decision_key(DecisionMarker{"Use", "SQLite one file, no server", std::nullopt,
                                        std::nullopt, std::nullopt}),
            key);
  // With a reference only the reference counts.
  const DecisionMarker ref_a{"A", "x", std::nullopt, std::nullopt, "docs/adr/1.md"};
  const DecisionMarker ref_b{"B", "y", std::nullopt, std::nullopt, " docs/adr/1.md "};
  EXPECT_EQ(decision_key(ref_a), decision_key(ref_b));
  EXPECT_EQ(decision_key(ref_a), "9d987643ff732866");
  EXPECT_NE(decision_key(ref_a), key);
  EXPECT_EQ(collapse_white_space(" a \t b\n\nc "), "a b c");
  EXPECT_EQ(collapse_white_space(" \t "), "");
}

}  // namespace
}  // namespace qb::agents::turn
