/*
 * Checks the small text helpers for provenance records: shortening paths to project-relative form,
 * spotting hex ids, reading JSON members and taking non-blank lines up to a limit. They are
 * independent of each other, and most turn unusable input into nullopt, an empty list or a shorter
 * text.
 */
#include "board/provenance_text.h"

#include <gtest/gtest.h>

#include "util/json/parse.h"

namespace qb::course {
namespace {

TEST(ProvenanceText, RelativePathsKeepCaseAndDropTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* relative;
  };
  // The root must match in the same case and end at a slash: "/w/demoX/a" is not under "/w/demo"
  // and just loses its leading slash.
  const Case cases[] = {
      {" C:\\Games\\Demo\\Src\\Main.ts ", "C:/Games/Demo/", "Src/Main.ts"},
      {"/w/demo", "/w/demo/", ""},
      {"./src/a.ts", "/w/demo", "src/a.ts"},
      {"/other/x.ts", "/w/demo", "other/x.ts"},
      {"/w/demoX/a", "/w/demo", "w/demoX/a"},
      {"/W/demo/a", "/w/demo", "W/demo/a"},
      {"././/a", "", "a"},
      {"/a/b", "/", "a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_project_path(c.path, c.root), c.relative) << c.path << " under " << c.root;
  const std::string wide = std::string(399, 'a') + "\u00e9";  // byte 400 is inside é
  // The text is 401 bytes long. A cut at 400 would split the é, so it moves back to 399.
  EXPECT_EQ(relative_project_path(wide, ""), std::string(399, 'a'));
  EXPECT_EQ(normalize_path_text(" a\\B "), "a/B");
}

TEST(ProvenanceText, HexIdsNeedEightBytesOfHexAndDashesWithADigit) {
  struct Case {
    const char* token;
    bool hex;
  };
  // Eight dashes have the length but no digit, and "abcdefg1" fails on its g.
  const Case cases[] = {{"abcdef1", false},
                        {"--------", false},
                        {"abcdef12", true},
                        {"ABCDEF12", true},
                        {"123e4567-e89b-12d3-a456-426614174000", true},
                        {"abcdefg1", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_hex_id(c.token), c.hex) << c.token;
}

TEST(ProvenanceText, MemberReadersAndTheTouchedList) {
  auto record = *json::parse(
      R"({"root":"","head":"abc","cards":["c1","",3,"c2"],"touched":["a.ts","b.ts"],"touched_truncated":false})");
  // An empty string counts as absent.
  EXPECT_EQ(json_text_field(record, "root"), std::nullopt);
  EXPECT_EQ(json_text_field(record, "head"), "abc");
  EXPECT_EQ(json_text_field(record, "cards"), std::nullopt);
  // The empty string and the number are skipped; the rest keep their order.
  EXPECT_EQ(json_text_list(record, "cards"), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(json_text_list(record, "head"), std::vector<std::string>{});
  EXPECT_EQ(touched_list_if_complete(record), (std::vector<std::string>{"a.ts", "b.ts"}));
  // A list counts when it is non-empty and the record says outright that it was not truncated; a
  // missing flag is not taken as false.
  for (const char* text :
       {R"({"touched":["a.ts"],"touched_truncated":true})",
        R"({"touched":[],"touched_truncated":false})", R"({"touched":["a.ts"]})"})
    EXPECT_EQ(touched_list_if_complete(*json::parse(text)), std::nullopt) << text;
}

TEST(ProvenanceText, NonblankLinesStopAtTheAllowance) {
  // The reader keeps its place between calls. Blank lines do not use up the allowance: "two" is
  // still reached with 2, and "three" is not.
  NonblankLines lines("\n  one \n\n\t\ntwo\nthree\n", 2);
  EXPECT_EQ(first_nonblank_line(lines), "one");
  EXPECT_EQ(first_nonblank_line(lines), "two");
  EXPECT_EQ(first_nonblank_line(lines), std::nullopt);
  NonblankLines blank(" \n \n", 5);
  EXPECT_EQ(first_nonblank_line(blank), std::nullopt);
  NonblankLines none("x", 0);
  EXPECT_EQ(first_nonblank_line(none), std::nullopt);
}

}  // namespace
}  // namespace qb::course
