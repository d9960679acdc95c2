/*
 * Checks the UTF-8 validator, the repair that makes text valid, the cut after a number of
 * characters, and the hex writer, each against exact bytes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

TEST(Utf8Text, WellFormedOnlyWithoutOverlongsSurrogatesOrCodePointsPastTheLast) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Text, EachByteThatStartsNoCharacterBecomesTheReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(valid_utf8("a\xC3"), "a" + replacement);
  // C0 can start no character and AF is a continuation byte with no lead, so each gets a
  // replacement of its own.
  EXPECT_EQ(valid_utf8("\xC0\xAF!"), replacement + replacement + "!");
  EXPECT_EQ(valid_utf8("\xED\xA0\x80x"), replacement + replacement + replacement + "x");
  EXPECT_TRUE(is_valid_utf8(valid_utf8("\xFF\x80\xF0\x9F\x8E")));
}

TEST(Utf8Text, FirstCharactersNeverCutACharacterInTwo) {
  // The limit counts characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(first_utf8_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(first_utf8_chars("\xF0\x9F\x8E\xAE!", 1), "\xF0\x9F\x8E\xAE");
  EXPECT_EQ(first_utf8_chars("short", 40), "short");
  EXPECT_EQ(first_utf8_chars("abc", 0), "");
}

TEST(HexText, LowerCaseTwoDigitsPerByte) {
  // The length 4 is needed because the literal starts with a zero byte, which would otherwise end
  // the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
}

}  // namespace
}  // namespace qb
