/*
 * Pins down the JSON layer from text to typed records and back: syntax errors and their positions,
 * limits, repeated members, the written form of numbers and strings, and the reading of records.
 * The records at the top carry field lists that to_string() writes by and read<T>() reads text by;
 * from_value<T>() applies them to a value already parsed. Failures go through error_of() and are
 * mostly compared by their exact text, so a change of wording or of column counting shows up here.
 */
#include "util/json/json.h"
#include "util/json/parse_in.h"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qb::json::test_records {

enum class Level { Careful, Balanced, Autonomous };
// The texts serve both directions, and their order here is the order in which an unknown variant's
// error lists them.
QB_JSON_ENUM(Level, {Level::Careful, "careful"}, {Level::Balanced, "balanced"},
             {Level::Autonomous, "autonomous"})

struct Card {
  std::string id;
  std::uint32_t rank = 0;
  std::optional<std::string> note;
  Level level = Level::Careful;
  // The value a card gets when its text has no tolerance; the reading tests below count on 24.
  int tolerance = 24;
};
// The order of the fields is the order of writing and of the array form. omit_if_none() leaves an
// empty note out of the text; or_default() lets a reader do without the member, but the member is
// still written when it equals its default.
QB_JSON_RECORD(Card, field("id", &Card::id), field("rank", &Card::rank),
               field("note", &Card::note).omit_if_none(), field("level", &Card::level).or_default(),
               field("tolerance", &Card::tolerance).or_default())

struct Board {
  std::string name;
  std::vector<Card> cards;
  std::optional<double> scale;
};
// scale lacks omit_if_none(), so an empty one is written as null instead of being left out.
QB_JSON_RECORD(Board, field("name", &Board::name), field("cards", &Board::cards),
               field("scale", &Board::scale))

struct Strict {
  bool on = false;
  std::string label;
};
// Unlike the plain form, which skips a member it does not know, this one refuses it.
QB_JSON_RECORD_STRICT(Strict, field("on", &Strict::on), field("label", &Strict::label))

}  // namespace qb::json::test_records

namespace qb::json {
namespace {

using namespace test_records;

// A result that unexpectedly holds a value records a failure and yields an empty string, so
// error() is not called on a success.
std::string error_of(auto result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().message();
}

TEST(JsonParse, SyntaxErrorsNameTheReaderPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"[1,\n 2,]", "trailing comma at line 2 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"// note\n{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.text)), c.message) << c.text;
}

// A number out of range is placed at its last digit: 5 for "1e400". A fault inside a string is
// placed at the offending byte; the lone surrogate is placed at column 14, the closing quote,
// where its second half would have had to begin.
TEST(JsonParse, NumbersBeyondADoubleAndFaultsInsideStringsAreNamed) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"unknown\": -1e400}", "number out of range at line 1 column 18"},
      {"[1, 2e999]", "number out of range at line 1 column 9"},
      {"{\"a\": \"x\xff\"}", "invalid UTF-8 in a string at line 1 column 9"},
      {"{\"a\": \"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"a\": \"x\ty\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"a\": \"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"k\xff\": 1}", "invalid UTF-8 in a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.text)), c.message) << c.text;
  // Still below the largest double, about 1.8e308, so the limit is not drawn too early.
  EXPECT_TRUE(parse("1e308"));
  EXPECT_TRUE(parse("1e-400")) << "an underflow reads as zero";
}

TEST(JsonParse, NestingLimitDefaultsTo128AndCanBeSet) {
  // One text exactly at the limit and one a single level past it.
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_TRUE(error_of(parse(deep)).starts_with("recursion limit exceeded at line 1"));
  EXPECT_FALSE(parse("[[[1]]]", {.max_depth = 2}));
}

TEST(JsonParse, RepeatedMembersAreNotedOrRefused) {
  auto doc = parse_document(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":2}]})");
  ASSERT_TRUE(doc);
  // The later value wins in the parsed tree, while the repeat is still noted beside it.
  EXPECT_EQ(doc->root.at("a").at("b").as_int64(), 2);
  ASSERT_EQ(doc->duplicates.size(), 2u);
  // The path leads to the object that holds the repeat and leaves out the repeated name, which is
  // kept in key. Steps are strings for members and sizes for array places, so the second one is
  // "c", then 0.
  EXPECT_EQ(doc->duplicates[0].object_path, Path{std::string("a")});
  EXPECT_EQ(doc->duplicates[0].key, "b");
  EXPECT_EQ(doc->duplicates[1].object_path, (Path{std::string("c"), std::size_t{0}}));

  // Column 3 of the second line is the closing quote of the name: the repeat is refused before its
  // value is read.
  EXPECT_EQ(error_of(parse("{\"x\":1,\n\"x\":2}", {.reject_duplicates = true})),
            "duplicate field `x` at line 2 column 3");
}

// Names are compared within one open object only: a name met in an
// earlier object at the same depth, in an enclosing one, or in a closed
// nested one is no repeat; a repeat is found at any depth and past the size
// at which an object's names move to a set, and the parse that also takes the
// value (parse_in) refuses the same ones.
TEST(JsonParse, RepeatsAreFoundWithinEachObjectAtAnyDepth) {
  // Wraps inner in depth objects with one member apiece: nested(2, "1") gives {"k0":{"k1":1}}.
  auto nested = [](int depth, std::string_view inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"k" + std::to_string(i) + "\":";
    text += inner;
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
  };
  // Gives the members without braces, so a case can add more to the same object: members(2, "m")
  // gives "m0":0,"m1":1.
  auto members = [](int count, std::string_view prefix) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += (i ? "," : "") + ("\"" + std::string(prefix) + std::to_string(i) + "\":" + std::to_string(i));
    return text;
  };
  // The m7 and m19 cases repeat a name in an object that already has 20. In the second, a nested
  // object opens and closes in between, so the outer names must survive that. The cases with two
  // nested(20, ...) parts use the same names again at the same depths, which must not count as
  // repeats.
  struct Case {
    std::string text;
    std::string_view repeated;  // empty: none
  } cases[] = {
      {R"({"a":{"x":1},"b":{"x":2}})", ""},
      {R"([{"id":1,"n":2},{"id":3,"n":4},{"id":5}])", ""},
      {R"({"x":{"x":{"x":1}},"y":{"x":2}})", ""},
      {"{" + members(20, "m") + R"(,"o":{)" + members(20, "m") + "}}", ""},
      {"[{" + members(20, "m") + "},{" + members(20, "m") + "}]", ""},
      {nested(40, R"({"a":1,"b":2})"), ""},
      {"[" + nested(20, "1") + "," + nested(20, "2") + "]", ""},
      {R"({"a":{"a":1},"a":2})", "a"},
      {R"({"o":{"p":1},"q":{"r":1,"r":2}})", "r"},
      {"{" + members(20, "m") + R"(,"m7":0})", "m7"},
      {"{" + members(20, "m") + R"(,"o":{"z":1},"m19":0})", "m19"},
      {nested(20, R"({"a":1,"a":2})"), "a"},
      {"[" + nested(20, "1") + "," + nested(20, R"({"b":{},"b":0})") + "]", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc) << error_of(doc);
    EXPECT_EQ(doc->duplicates.size(), c.repeated.empty() ? 0u : 1u);
    // The size check above does not stop the test when it fails, so an empty list has to be kept
    // from the index below.
    if (!c.repeated.empty() && !doc->duplicates.empty()) {
      EXPECT_EQ(doc->duplicates[0].key, c.repeated);
    }
    const std::string refused =
        c.repeated.empty() ? "" : "duplicate field `" + std::string(c.repeated) + "`";
    // The resource hands out this buffer first and goes to the heap when it is full. Buffer and
    // resource are declared before the results that use them, so they are destroyed after them.
    unsigned char scratch[512];
    boost::json::monotonic_resource memory(scratch, sizeof scratch);
    for (const auto& result : {parse(c.text, {.reject_duplicates = true}),
                               parse_in(c.text, &memory, {.reject_duplicates = true})}) {
      if (refused.empty()) {
        EXPECT_TRUE(result) << error_of(result);
      } else {
        // The table holds no positions, so just the start of the message is compared.
        EXPECT_TRUE(error_of(result).starts_with(refused)) << error_of(result);
      }
    }
  }
  // The path of a repeat deep inside names every level above it.
  auto deep = parse_document(nested(18, R"([0,{"d":1,"d":2}])"));
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->duplicates.size(), 1u);
  // Expects k0 to k17 and then 1, the place in the array of the object that repeats "d": 19 steps
  // in all.
  Path path;
  for (int i = 0; i < 18; ++i) path.emplace_back("k" + std::to_string(i));
  path.emplace_back(std::size_t{1});
  EXPECT_EQ(deep->duplicates[0].object_path, path);
}

TEST(JsonWrite, NumbersAsTheSystemPrintsThem) {
  // A double keeps a point or an exponent, so 1.0 is not written as the integer 1. Large values
  // change to exponent form between 1e15 and 1e16, small ones between 0.00012 and 1.5e-7, and
  // negative zero keeps its sign.
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},         {1.5, "1.5"},
      {0.1, "0.1"},         {-0.0, "-0.0"},
      {100.0, "100.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},   {0.00012, "0.00012"},
      {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.v), c.text);
  // JSON has no text for infinity or NaN, so both become null and do not come back as numbers.
  EXPECT_EQ(to_string(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_string(std::nan("")), "null");
  // The float is written with the shortest digits that identify it as a float; widened to double
  // first, it would show as 1.100000023841858.
  EXPECT_EQ(to_string(1.1f), "1.1");
  EXPECT_EQ(to_string(std::int64_t{-42}), "-42");
  // This value does not fit a signed 64-bit integer and a double would round it, so it checks that
  // unsigned values take neither way.
  EXPECT_EQ(to_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(to_string(std::string("a\"b\\c\n\t\x01\x7f é ✓ /")),
            "\"a\\\"b\\\\c\\n\\t\\u0001\x7f é ✓ /\"");
}

TEST(JsonWrite, FreeObjectsKeepInsertionOrderOrSortByBytes) {
  auto v = parse(R"({"b":1,"a":{"z":[1.0,true,null],"B":"x"},"é":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"b":1,"a":{"z":[1.0,true,null],"B":"x"},"é":2})");
  // Sorting reaches nested objects but leaves array elements in place. By bytes, "B" comes before
  // "z", and "é" comes last because its first UTF-8 byte is 0xC3.
  EXPECT_EQ(to_text(*v, KeyOrder::Sorted), R"({"a":{"B":"x","z":[1.0,true,null]},"b":1,"é":2})");
}

TEST(JsonRecord, WritesMembersInDeclarationOrder) {
  // The first card has no note and the second has one, so a single text shows the member both left
  // out and written.
  Board b{"main",
          {{"c1", 3, std::nullopt, Level::Balanced, 24}, {"c2", 0, "hi", Level::Careful, 5}},
          std::nullopt};
  EXPECT_EQ(to_string(b),
            R"({"name":"main","cards":[{"id":"c1","rank":3,"level":"balanced","tolerance":24},)"
            R"({"id":"c2","rank":0,"note":"hi","level":"careful","tolerance":5}],"scale":null})");
}

TEST(JsonRecord, ReadsObjectsInAnyOrderAndRoundTrips) {
  // Members come out of order, "extra" is unknown and must be skipped whole, and the integer 2
  // must be accepted for a double.
  auto b =
      read<Board>(R"({"cards":[{"rank":7,"id":"x","extra":[1,{"y":2}]}],"name":"n","scale":2})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->name, "n");
  ASSERT_EQ(b->cards.size(), 1u);
  EXPECT_EQ(b->cards[0].rank, 7u);
  EXPECT_EQ(b->cards[0].tolerance, 24);
  EXPECT_EQ(b->cards[0].level, Level::Careful);
  EXPECT_EQ(b->scale, 2.0);
  // The second reading takes the writer's own output, where the scale is 2.0 and the defaults are
  // spelled out, and must lead to the same text again.
  auto again = read<Board>(to_string(*b));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_string(*again), to_string(*b));
}

TEST(JsonRecord, ReadsTheArrayFormInDeclarationOrder) {
  // Three elements for five fields: null gives an empty note, and level and tolerance fall back to
  // their defaults because they stand at the end and have or_default().
  auto c = read<Card>(R"(["a", 2, null])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "a");
  EXPECT_EQ(c->tolerance, 24);
  // A board cannot stop after its name, since cards has no default. The error is placed at the
  // closing bracket, where the shortage is known.
  EXPECT_EQ(error_of(read<Board>(R"(["n"])")),
            "invalid length 1, expected struct Board with 3 elements at line 1 column 5");
  EXPECT_EQ(error_of(read<Strict>(R"([true,"a",1])")),
            "invalid length 3, expected fewer elements in array at line 1 column 12");
}

TEST(JsonRecord, ErrorsUseTheReaderTextsAndPositions) {
  // A missing field is noticed at the closing brace, column 22 in the first case. 4294967296 is
  // one more than a u32 can hold. Columns count bytes as written, not as decoded: in the repeated
  // id case the first value takes seven, columns 28 to 34, which puts the closing quote of the
  // second name at 39.
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"name":"n","scale":1})", "missing field `cards` at line 1 column 22"},
      {"{\"name\":\"n\",\n \"cards\":[{\"id\":\"a\",\"rank\":1.5}],\"scale\":1}",
       "invalid type: floating point `1.5`, expected u32 at line 2 column 30"},
      {R"({"name":"n","cards":[{"id":"a","rank":-1}],"scale":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"name":"n","cards":[{"id":"a","rank":4294967296}],"scale":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
      {R"({"name":null,"cards":[],"scale":1})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","cards":{},"scale":1})",
       "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"n","cards":[{"id":"a\"\n","id":"b","rank":1}],"scale":1})",
       "duplicate field `id` at line 1 column 39"},
      {R"({"name":"n","cards":[{"id":"a","rank":1,"level":"wild"}],"scale":1})",
       "unknown variant `wild`, expected one of `careful`, `balanced`, `autonomous` at line 1 "
       "column 54"},
      {R"({"name":"n","cards":[{"id":"a","rank":1,"level":3}],"scale":1})",
       "invalid type: integer `3`, expected string or map at line 1 column 49"},
      {R"("board")", "invalid type: string \"board\", expected struct Board at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read<Board>(c.text)), c.message) << c.text;
}

TEST(JsonRecord, StrictRecordsRefuseUnknownMembers) {
  // Column 18 is the closing quote of the misspelt name, so the refusal comes before the value is
  // read and before label could be reported missing.
  EXPECT_EQ(error_of(read<Strict>(R"({"on":true,"lable":"x"})")),
            "unknown field `lable`, expected one of `on`, `label` at line 1 column 18");
  EXPECT_TRUE(read<Strict>(R"({"on":true,"label":"x"})"));
}

TEST(JsonRecord, RepeatsOutsideTypedRecordsKeepTheLastValue) {
  auto m = read<std::map<std::string, int>>(R"({"a":1,"a":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 2);
  // The repeated x is not a field of Card, so it is skipped both times; a repeated field such as
  // id is refused, as the error table above shows.
  auto card = read<Card>(R"({"id":"a","rank":1,"x":1,"x":2})");
  EXPECT_TRUE(card);
}

TEST(JsonRecord, DecodingAValueCarriesNoPosition) {
  auto v = parse(R"({"id":"a"})");
  ASSERT_TRUE(v);
  // A parsed value no longer knows where it stood in the text, so the message ends without a line
  // and column. rank is the field named because id is present and a missing note is allowed.
  EXPECT_EQ(error_of(from_value<Card>(*v)), "missing field `rank`");
  EXPECT_EQ(error_of(from_value<std::string>(Value(1.0))),
            "invalid type: floating point `1.0`, expected a string");
  // The string is quoted in the message with its quote and line break escaped, which keeps the
  // message on one line.
  EXPECT_EQ(error_of(from_value<bool>(Value("t\"x\n"))),
            "invalid type: string \"t\\\"x\\n\", expected a boolean");
}

}  // namespace
}  // namespace qb::json
