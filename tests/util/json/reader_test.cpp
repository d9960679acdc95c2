/*
 * Drives the pull-style JSON reader over text held in strings and compares what it yields, or the
 * exact error it gives, with fixed expectations. A Reader is stepped through one value and then
 * finish(), and the && between the two leaves the first failure in error(). The same reader is
 * also lent to a callback for tagged unions, where the tag decides how the data is read.
 */
#include "util/json/reader.h"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "util/json/tagged.h"
#include "util/json/write.h"

namespace qb::json {
namespace {

// The writer's and the reader's eight-bytes-at-a-time scans must stop at a
// byte that needs care wherever it falls in the text.
TEST(JsonReader, ReadsBackEveryTextTheWriterWritesWhereverTheSpecialByteFalls) {
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", "é", "😀", "\x7f"};
  for (const std::string& special : specials) {
    // Nineteen plain bytes surround the special text, so over the loop it falls at each place in
    // two eight-byte steps and in the shorter tail after them.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      std::string json;
      append_string(json, text);
      Reader r(json);
      std::string back;
      ASSERT_TRUE(r.read_text(back) && r.finish()) << r.error();
      EXPECT_EQ(back, text);
    }
  }
}

TEST(JsonReader, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the byte that cannot be accepted: in {"a" 1} the 1 is the sixth byte. A
  // number out of range and an unended string are told at their last byte instead: columns 6 and
  // 5.
  const std::vector<Case> cases = {
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {R"(["\x"])", "invalid escape at line 1 column 4"},
      {"[\"abc", "EOF while parsing a value at line 1 column 5"},
      {"\n\n  [?]", "expected value at line 3 column 4"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    EXPECT_FALSE(r.skip_value() && r.finish()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonReader, KeepsNumbersAsTheTreeReaderDoes) {
  // The edges of the integer types: one above INT64_MAX turns unsigned, one below INT64_MIN turns
  // into a double, and -0 stays an integer. 1e-400 underflows to 0.0, while 1e999 is refused.
  Reader r(
      R"([0,-0,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,1e-400,2.5])");
  Value v;
  ASSERT_TRUE(r.read_value(v) && r.finish()) << r.error();
  const auto& a = v.get_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_int64());
  EXPECT_EQ(a[3].as_uint64(), 9223372036854775808ull);
  EXPECT_EQ(a[4].as_int64(), INT64_MIN);
  EXPECT_TRUE(a[5].is_double());
  EXPECT_EQ(a[6].as_double(), 0.0);
  EXPECT_EQ(a[7].as_double(), 2.5);
}

constexpr std::string_view kShapes[] = {"circle", "square"};
// A tag is known by its place in kShapes, so "square" reads as 1 and writing 0 gives "circle".
constexpr TaggedUnion kShape{kShapes, "adjacently tagged enum Shape", "kind", "value"};

TEST(JsonTaggedUnion, ReadsTheDataAfterItsTagWhicheverComesFirstAndWritesTagFirst) {
  for (std::string_view text :
       {R"({"kind":"square","value":4})", R"({"value":4,"x":[],"kind":"square"})",
        R"(["square",4])", R"({"kind":{"square":null},"value":4})"}) {
    Reader r(text);
    std::size_t tag = 0;
    std::uint64_t side = 0;
    // The callback reads the data through the same reader, so it has to run with r standing at the
    // value 4, even in the second text where the data comes before its tag.
    ASSERT_TRUE(read_adjacently_tagged(r, kShape,
                                       [&](std::size_t i) {
                                         tag = i;
                                         return r.read_u64(side);
                                       }) &&
                r.finish())
        << text << ": " << r.error();
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(side, 4u);
  }
  std::string out;
  Writer w(out);
  write_adjacently_tagged(w, kShape, 0, [&] { w.number(std::uint64_t{2}); });
  EXPECT_EQ(out, R"({"kind":"circle","value":2})");
}

}  // namespace
}  // namespace qb::json
