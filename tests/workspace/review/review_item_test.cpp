/*
 * Checks the review file format without a store: reading, writing back, fingerprints, note rules,
 * rounding, the choice of format tag and item names. Two small builders put JSON together from raw
 * pieces, so that a test can break one rule at a time and hand the bytes to parse_review_file with
 * the tool and id it expects. Other tests go the opposite way: make_note builds notes,
 * review_schema_for picks the tag from them, and the serialized item has to be readable again. The
 * tests share no state, only the fixture files under QB_FIXTURES_DIR.
 */
#include "workspace/review/review_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace qb::workspace {
namespace {

// Opened in binary mode, because callers compare and replace exact bytes. A file that cannot be
// opened gives an empty string, so the mistake shows up later as a failed parse.
std::string fixture_text(const char* name) {
  std::ifstream in(std::string(QB_FIXTURES_DIR) + "/workspace/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A code item file with `notes_json` as its notes array and `schema` as its tag.
std::string code_file(std::string_view notes_json, std::string_view schema = kReviewSchemaV2,
                      std::string_view extra = "") {
  // `extra` lands inside the source object right after path, so it has to start with a comma. Tool
  // and id are fixed, which means that only a parse for ReviewTool::Code and "a__p" can succeed.
  return std::string("{\"schema\":\"") + std::string(schema) +
         "\",\"id\":\"a__p\",\"tool\":\"code\",\"source\":{\"kind\":\"gsd-plan\",\"ref\":\"r\","
         "\"path\":\"p\"" +
         std::string(extra) + "},\"notes\":[" + std::string(notes_json) + "]}";
}

// `rest` follows the last key and must bring its own leading comma. The note has no x or y, so by
// default it is unplaced and readable under /2 only. Nothing is escaped here: the arguments are
// raw JSON.
std::string note_json(std::string_view id, std::string_view rest = "") {
  return std::string("{\"id\":\"") + std::string(id) +
         "\",\"target\":\"round:1\",\"text\":\"t\",\"status\":\"new\",\"at\":\"now\"" +
         std::string(rest) + "}";
}

// Equality of bytes holds only while the fixtures keep the exact layout of the serializer, spaces
// and line ends included. Reformatting a fixture breaks this test.
TEST(ReviewItemFile, FixturesReadAndWriteBackByteForByte) {
  struct Case {
    const char* file;
    ReviewTool tool;
    const char* id;
  };
  for (const Case& c : {Case{"review-v1.json", ReviewTool::Code, "01-core__01-PLAN"},
                        Case{"review-v2.json", ReviewTool::Playtest, "run-7"}}) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture_text(c.file);
    auto item = parse_review_file(bytes, c.tool, c.id);
    ASSERT_TRUE(item) << item.error().sentence;
    // The tag stored in the file has to be the one its notes call for, not merely one that the
    // reader knows.
    EXPECT_EQ(item->schema, review_schema_for(item->notes));
    EXPECT_EQ(serialize_review_item(*item), bytes);
  }
}

TEST(ReviewItemFile, NoteFingerprintsMatchAnIndependentEncoder) {
  // Expected values from Python:
  //   hashlib.sha256(json.dumps(note, separators=(',', ':'), ensure_ascii=False)
  //                  .encode()).hexdigest()
  auto v1 = parse_review_file(fixture_text("review-v1.json"), ReviewTool::Code, "01-core__01-PLAN");
  auto v2 = parse_review_file(fixture_text("review-v2.json"), ReviewTool::Playtest, "run-7");
  // Stops the test here if a fixture fails to parse, since the lines below dereference both
  // results.
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(note_fingerprint(v1->notes[0]),
            "5576ad3b7a076e6d22570a1d4e3b1bfaf3266a9b5f5cdbfa4a7bb6cf903450e1");
  EXPECT_EQ(note_fingerprint(v1->notes[1]),
            "46903ca340a85c24bb31cd8e25ce08a9e6bd62ea50a956c2e21b2848129af185");
  EXPECT_EQ(note_fingerprint(v2->notes[0]),
            "29b92861fabcb1b8faba755835e7416ae671b7fac4edcd599f951d61ff7cb653");
  Note controls{"9", "round:1", {}, {}, {}, "bell\a and \x1f\r\b\f", "working", "t"};
  EXPECT_EQ(note_fingerprint(controls),
            "74c1f23c0211ee6f960e630d2eac3d7f311136a687ad83d1bedd5d57c84ad906");
}

TEST(ReviewItemFile, ReadingRefusesEveryBrokenRule) {
  const std::string ok = note_json("1");
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  };
  const std::string big_tag(200, 'x');
  // Note ids run from 1 to 999999999 with no leading zero: nine nines pass, ten digits fail. A
  // null coordinate counts as absent, so x and y both null still make a valid unplaced note, while
  // x alone does not. The repeated key goes in at offset 1, just past the opening brace, and is
  // refused even though both ids have the same value.
  const Case cases[] = {
      {"note id 999999999", code_file(note_json("999999999")), true},
      {"note id 0", code_file(note_json("0")), false},
      {"note id 012", code_file(note_json("012")), false},
      {"note id 1000000000", code_file(note_json("1000000000")), false},
      {"two notes with one id", code_file(ok + "," + ok), false},
      {"an unplaced note under /1", code_file(ok, kReviewSchemaV1), false},
      {"an unplaced note under /2", code_file(ok), true},
      {"only x under /2", code_file(note_json("1", ",\"x\":0.5")), false},
      {"an extra key in a note", code_file(note_json("1", ",\"color\":\"red\"")), false},
      {"an extra key in the source", code_file(ok, kReviewSchemaV2, ",\"more\":\"x\""), false},
      {"null for an optional number", code_file(note_json("1", ",\"x\":null,\"y\":null")), true},
      {"a byte-order mark", "\xEF\xBB\xBF" + code_file(ok), true},
      {"a carriage return in the text",
       code_file("{\"id\":\"1\",\"target\":\"round:1\",\"text\":\"a\\rb\",\"status\":\"new\","
                 "\"at\":\"n\"}"),
       false},
      {"an unknown status",
       code_file("{\"id\":\"1\",\"target\":\"round:1\",\"text\":\"a\",\"status\":\"old\","
                 "\"at\":\"n\"}"),
       false},
      {"a repeated key", code_file(ok).insert(1, "\"id\":\"a__p\","), false},
      {"not UTF-8",
       code_file("{\"id\":\"1\",\"target\":\"round:1\",\"text\":\"\xff\","
                 "\"status\":\"new\",\"at\":\"n\"}"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = parse_review_file(c.bytes, ReviewTool::Code, "a__p");
    EXPECT_EQ(item.has_value(), c.readable);
    // error() may be asked for only when the parse failed. A file that is wrongly accepted is
    // already reported by the comparison above.
    if (!c.readable && !item) {
      EXPECT_EQ(item.error(), unreadable_refusal());
    }
  }
  // The file must belong to the item asked for: the id is compared with its case, and the tool has
  // to match too.
  EXPECT_FALSE(parse_review_file(code_file(ok), ReviewTool::Code, "A__p"));
  EXPECT_FALSE(parse_review_file(code_file(ok), ReviewTool::Art, "a__p"));

  std::string large = code_file(ok);
  // A file of n bytes gets cap - n + 1 spaces before its closing brace and ends at cap + 1. Spaces
  // there are valid JSON, so the size is the only thing left to refuse.
  large.insert(large.size() - 1, std::string(kReviewFileCap - large.size() + 1, ' '));
  EXPECT_EQ(parse_review_file(large, ReviewTool::Code, "a__p").error(), too_large_refusal());
}

TEST(ReviewItemFile, AnotherFormatIsNamedWithoutControlCharactersAndCutAt80) {
  std::string tag = "\\u0007" + std::string(199, 'y');
  auto item = parse_review_file(code_file(note_json("1"), tag), ReviewTool::Code, "a__p");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().reason, "unreadable");
  EXPECT_EQ(item.error().sentence, "The review file of this item uses the format " +
                                       std::string(80, 'y') + ", which Quillbark cannot read.");
}

TEST(ReviewItemFile, PlaytestSourceAndSessionAreChecked) {
  const std::string good = fixture_text("review-v2.json");
  // Replaces the first match only. `from` has to occur in the fixture, because replace throws when
  // find returns npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_TRUE(parse_review_file(good, ReviewTool::Playtest, "run-7"));
  // Each copy changes one value of a file that was just accepted. 2147483648 is therefore the
  // highest number allowed in its place, and 86400.5 is refused as a note time here just as
  // make_note refuses it.
  for (const std::string& bad :
       {with("run-7.webm", "run-7.mov"), with("\"ref\": \"run-7\"", "\"ref\": \"run-8\""),
        with("2147483648", "2147483649"), with("12.5", "86400.5"),
        with("2026-03-01T09:30:05Z\",\n    \"bytes", "yesterday\",\n    \"bytes")}) {
    EXPECT_FALSE(parse_review_file(bad, ReviewTool::Playtest, "run-7"));
  }
}

// The first check that fails decides the sentence. The target comes before the text, so round:0
// with an empty text is reported as a bad version.
TEST(ReviewItemFile, MakeNoteChecksInOrderAndRounds) {
  struct Case {
    const char* name;
    ReviewTool tool;
    NoteInput input;
    std::string refusal;  // empty: made
  };
  const std::string inside = "The note position must be inside the picture.";
  const std::string chars = "A note must hold 1 to 500 characters.";
  const std::string version = "The note must name a version of this item.";
  // Positions are judged before they are rounded: 1.00001 would become 1.0 and -0.00001 would
  // become 0, yet both are refused. File targets belong to code items only, and their path may
  // hold neither a .. part nor a drive.
  const Case cases[] = {
      {"a file target on code",
       ReviewTool::Code,
       {"round:3:file:src/main.ts", {}, {}, {}, "a"},
       ""},
      {"a file target on art",
       ReviewTool::Art,
       {"round:3:file:src/main.ts", {}, {}, {}, "a"},
       version},
      {"a .. part", ReviewTool::Code, {"round:3:file:src/../x.ts", {}, {}, {}, "a"}, version},
      {"a drive", ReviewTool::Code, {"round:3:file:C:/x", {}, {}, {}, "a"}, version},
      {"round 03", ReviewTool::Art, {"round:03", {}, {}, {}, "a"}, version},
      {"x = 1.00001", ReviewTool::Art, {"round:1", 1.00001, 0.0, {}, "a"}, inside},
      {"x = -0.00001", ReviewTool::Art, {"round:1", -0.00001, 0.0, {}, "a"}, inside},
      {"time 86400.5",
       ReviewTool::Art,
       {"round:1", 0.5, 0.5, 86400.5, "a"},
       "The note time must be a moment of the video."},
      {"a time without a place",
       ReviewTool::Art,
       {"round:1", {}, {}, 2.0, "a"},
       "A note at a moment of the video needs a position."},
      {"only y",
       ReviewTool::Art,
       {"round:1", {}, 0.5, {}, "a"},
       "A note position needs both a left and a top value, or neither."},
      {"500 characters", ReviewTool::Art, {"round:1", {}, {}, {}, std::string(500, 'e')}, ""},
      {"500 scalars of two bytes",
       ReviewTool::Art,
       {"round:1",
        {},
        {},
        {},
        [] {
          // Two bytes a turn make 1000 bytes but 500 characters, which shows that the limit counts
          // Unicode scalars and not bytes.
          std::string s;
          for (int i = 0; i < 500; ++i) s += "\xC3\xA9";
          return s;
        }()},
       ""},
      {"501 characters", ReviewTool::Art, {"round:1", {}, {}, {}, std::string(501, 'e')}, chars},
      {"only white space", ReviewTool::Art, {"round:1", {}, {}, {}, " \n \n"}, chars},
      {"a carriage return", ReviewTool::Art, {"round:1", {}, {}, {}, "a\rb"}, chars},
      {"tabs and line feeds", ReviewTool::Art, {"round:1", {}, {}, {}, "a\tb\nc"}, ""},
      {"a bad target hides a bad text", ReviewTool::Art, {"round:0", {}, {}, {}, ""}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto note = make_note(c.tool, c.input, "1", "now");
    if (c.refusal.empty()) {
      ASSERT_TRUE(note) << note.error().sentence;
      EXPECT_EQ(note->status, "new");
    } else {
      ASSERT_FALSE(note);
      // Every refused input shares the reason invalid-note; only the sentence tells the cases
      // apart.
      EXPECT_EQ(note.error(), (StoreRefusal{"invalid-note", c.refusal}));
    }
  }

  struct Round {
    double in;
    double out;
  };
  // Positions keep four decimals and times three: 0.123456 becomes 0.1235, 0.99996 becomes 1.0,
  // and 12.34567 becomes 12.346.
  for (const Round& r : {Round{0.123456, 0.1235}, Round{0.99996, 1.0}, Round{0.00004, 0.0},
                         Round{-0.0, 0.0}, Round{1.0, 1.0}}) {
    auto note = make_note(ReviewTool::Art, {"round:1", r.in, 0.5, 12.34567, "a"}, "1", "now");
    ASSERT_TRUE(note);
    EXPECT_EQ(*note->x, r.out) << r.in;
    // -0.0 compares equal to 0.0, so the check above cannot see a kept minus sign.
    EXPECT_FALSE(std::signbit(*note->x)) << r.in;
    EXPECT_EQ(*note->time_sec, 12.346);
  }
}

// No notes, or placed notes only, stay on /1. One unplaced note is enough to move the whole item
// to /2.
TEST(ReviewItemFile, SchemaFollowsTheNotesPlacement) {
  ReviewItem item{"", "hero", ReviewTool::Art, {"art-asset", "hero", "art/hero.png"}, {}, {}};
  EXPECT_EQ(review_schema_for(item.notes), kReviewSchemaV1);
  item.notes.push_back(*make_note(ReviewTool::Art, {"round:1", 0.5, 0.5, {}, "a"}, "1", "n"));
  EXPECT_EQ(review_schema_for(item.notes), kReviewSchemaV1);
  item.notes.push_back(*make_note(ReviewTool::Art, {"round:1", {}, {}, {}, "b"}, "2", "n"));
  EXPECT_EQ(review_schema_for(item.notes), kReviewSchemaV2);
  // The item began with an empty tag. Under /1 the reader would refuse its second note, which has
  // no position.
  item.schema = std::string(review_schema_for(item.notes));
  EXPECT_TRUE(parse_review_file(serialize_review_item(item), ReviewTool::Art, "hero"));
}

TEST(ReviewItemFile, WordsAndNamesAreChecked) {
  for (const char* word : {"Art", "", "video"}) {
    EXPECT_EQ(
        parse_review_tool(word).error(),
        (StoreRefusal{"invalid-tool", "Review notes can be kept for 2D Art and Code items only."}));
  }
  EXPECT_EQ(*parse_review_tool("playtest"), ReviewTool::Playtest);
  // Windows device names are refused in any case and with any extension, as aux.txt and Lpt3 below
  // show, but only as the whole stem: console and com10 pass. Two dots inside a name are fine, a
  // dot at either end is not, and 120 characters is the longest name.
  for (const std::string& ok :
       std::vector<std::string>{"a..b", "console", "com10", "x_Y-1.2", std::string(120, 'a')}) {
    EXPECT_TRUE(is_safe_item_name(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{".hidden", "name.", "aux.txt", "con.json", "Lpt3", "a b", "a/b", "",
                                std::string(121, 'a')}) {
    EXPECT_FALSE(is_safe_item_name(bad)) << bad;
  }
  const std::vector<Note> notes{{"1", "round:1", {}, {}, {}, "one", "new", "n"},
                                {"2", "round:1", {}, {}, {}, "two", "new", "n"}};
  // The order of the ids decides, not that of the notes: 7 matches no note and is skipped, then 2
  // gives "two". Going by the notes would give "one".
  const std::vector<std::string> ids{"7", "2", "1"};
  EXPECT_EQ(first_note_text(notes, ids), "two");
}

}  // namespace
}  // namespace qb::workspace
