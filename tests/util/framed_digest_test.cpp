// Framed SHA-256 fields: the bytes of each frame, and field lists that would
// run together unframed stay apart.

#include "util/framed_digest.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

std::string digest_of(const std::vector<std::string>& fields) {
  Sha256 state;
  for (const std::string& field : fields) digest_framed_field(state, field);
  return state.finish_hex();
}

TEST(FramedDigest, FramesCarryLengthColonBytesAndBar) {
  EXPECT_EQ(framed_field("abc"), "3:abc|");
  EXPECT_EQ(framed_field(""), "0:|");
  const std::string long_field(1000, 'x');
  EXPECT_EQ(framed_field(long_field), "1000:" + long_field + "|");
  // The digest is SHA-256 over exactly the frames.
  Sha256 plain;
  plain.update("3:abc|0:|");
  EXPECT_EQ(digest_of({"abc", ""}), plain.finish_hex());
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FramedDigest, FieldBoundariesChangeTheDigest) {
  EXPECT_NE(digest_of({"ab", "c"}), digest_of({"a", "bc"}));
  EXPECT_NE(digest_of({"", "a"}), digest_of({"a", ""}));
  EXPECT_EQ(digest_of({"ab", "c"}), digest_of({"ab", "c"}));
}

}  // namespace
}  // namespace qb
