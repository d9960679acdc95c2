/*
 * Checks how notes on a code item are found again after its plan was renamed, and how items are
 * turned into JSON for the front end. The rename file is parsed into a list, which is walked
 * backwards from the current id to give older ids, newest first. The item read uses those ids when
 * nothing is stored under the current one. The tests build the rename file as text, so that
 * malformed and oversized input can be tried as easily as valid input.
 */
#include "workspace/review/renames.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "workspace/review/item_wire.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// The files argument is raw JSON placed inside the array, such as ["o-PLAN.md","p-PLAN.md"],
// meaning old name, then new name.
std::string entry(std::string_view from, std::string_view to, std::string_view files = "") {
  return std::string("{\"from\":\"") + std::string(from) + "\",\"to\":\"" + std::string(to) +
         "\",\"files\":[" + std::string(files) + "],\"at\":1}";
}

std::string renames(std::initializer_list<std::string> entries) {
  std::string pairs;
  for (const auto& e : entries) pairs += (pairs.empty() ? "" : ",") + e;
  return "{\"schema\":\"quillbark.renames/1\",\"pairs\":[" + pairs + "]}";
}

// The ASSERT returns from this helper only. A failed save marks the test as failed, but the caller
// carries on.
void save_code_item(const fs::path& root, const std::string& id, std::string text) {
  ReviewItem item{"", id, ReviewTool::Code, {"gsd-plan", id, id + ".md"}, {}, {}};
  item.notes.push_back(*make_note(ReviewTool::Code, {"round:1", {}, {}, {}, text}, "1", "t"));
  ASSERT_EQ(save_review_item(root, ReviewTool::Code, item, std::nullopt).state, SaveState::Saved);
}

TEST(Renames, CandidatesFollowTheRenamesBackwards) {
  struct Case {
    const char* name;
    std::string text;
    const char* id;
    std::vector<std::string> candidates;
  };
  // An id is the folder, two underscores and the file name without .md. In the first row a__p-PLAN
  // becomes old__o-PLAN, because the folder and the file were renamed together. In the third, a__s
  // leads to b__s and back to a__s, and then stops since both entries are used.
  const Case cases[] = {
      {"a file pair",
       renames({entry("old", "a", "[\"o-PLAN.md\",\"p-PLAN.md\"]")}),
       "a__p-PLAN",
       {"old__o-PLAN"}},
      {"two in a row", renames({entry("x", "y"), entry("y", "z")}), "z__s", {"y__s", "x__s"}},
      {"a loop ends", renames({entry("a", "b"), entry("b", "a")}), "a__s", {"b__s", "a__s"}},
      {"a loop beside another entry is walked once",
       renames({entry("a", "b", "[\"s.md\",\"t.md\"],[\"r.md\",\"s.md\"]"), entry("b", "a"),
                entry("c", "d")}),
       "b__t",
       {"a__s", "b__s"}},
      {"no __", renames({entry("old", "a")}), "a-PLAN", {}},
      {"a slash in to is left out",
       renames({entry("x", "a/b"), entry("y", "a")}),
       "a__s",
       {"y__s"}},
      {"501 pairs are left out",
       [] {
         // With 501 file pairs the entry from x to a is dropped, so nothing leads to a and the
         // valid entry from y to x is not reached. Were it kept, x__s and y__s would be
         // candidates.
         std::string files;
         for (int i = 0; i < 501; ++i) files += std::string(i ? "," : "") + "[\"a\",\"b\"]";
         return renames({entry("x", "a", files), entry("y", "x")});
       }(),
       "a__s",
       {}},
      {"an unknown key changes everything",
       renames({entry("old", "a")}).insert(1, "\"extra\":1,"),
       "a__s",
       {}},
      {"another schema",
       "{\"schema\":\"quillbark.renames/2\",\"pairs\":[" + entry("o", "a") + "]}",
       "a__s",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For b__t, the entry from a to b turns t into s and gives a__s. Its other pair, r to s, is
    // not applied in the same step. The entry from b to a then gives b__s, where the walk ends.
    EXPECT_EQ(rename_candidates(parse_renames(c.text), c.id), c.candidates);
  }
}

TEST(Renames, TheItemReadFindsTheFileUnderAnEarlierId) {
  test::TempDir dir;
  fs::create_directories(dir / ".quillbark/workspace");
  std::ofstream(dir / ".quillbark/workspace/renames.json")
      << renames({entry("x", "y"), entry("y", "z")});
  // Nothing is saved under z__s. Both older ids have a file, so the read must pick the nearer one.
  save_code_item(dir.path(), "x__s", "oldest");
  save_code_item(dir.path(), "y__s", "middle");
  auto read = read_code_item_with_renames(dir.path(), ReviewTool::Code, "z__s");
  ASSERT_EQ(read.kind, ReadKind::Item);
  // The item comes back under the id it is stored with, not the one that was asked for.
  EXPECT_EQ(read.item->id, "y__s");
  EXPECT_EQ(read.item->notes[0].text, "middle");
  // Art items never follow renames.
  EXPECT_EQ(read_code_item_with_renames(dir.path(), ReviewTool::Art, "z__s").kind,
            ReadKind::Absent);
  // An unreadable candidate answers; no older one is tried.
  std::ofstream(dir / ".quillbark/workspace/items/code/y__s.json") << "{";
  EXPECT_EQ(read_code_item_with_renames(dir.path(), ReviewTool::Code, "z__s").kind,
            ReadKind::Unreadable);
  // A broken renames file changes nothing.
  std::ofstream(dir / ".quillbark/workspace/renames.json") << "{\"schema\":";
  // x__s still has a readable file, but without the rename list nothing connects it to z__s.
  EXPECT_EQ(read_code_item_with_renames(dir.path(), ReviewTool::Code, "z__s").kind,
            ReadKind::Absent);
}

TEST(ItemWire, NotesCarryFingerprintsAndLeaveAbsentNumbersOut) {
  ReviewItem item{std::string(kReviewSchemaV2),          "hero", ReviewTool::Art,
                  {"art-asset", "hero", "art/hero.png"}, {},     {}};
  // The first note has a position and the second has none. The missing numbers must be left out of
  // the JSON, not sent as null.
  item.notes.push_back(*make_note(ReviewTool::Art, {"round:1", 0.5, 1.0, {}, "a"}, "1", "t"));
  item.notes.push_back(*make_note(ReviewTool::Art, {"round:2", {}, {}, {}, "b"}, "2", "t"));
  // The whole text is compared, so the order of keys and the form of numbers, such as 1.0, are
  // part of what is fixed here.
  EXPECT_EQ(item_wire_json(item),
            "{\"schema\":\"quillbark.review-item/2\",\"id\":\"hero\",\"tool\":\"art\","
            "\"source\":{\"kind\":\"art-asset\",\"ref\":\"hero\",\"path\":\"art/hero.png\"},"
            "\"notes\":[{\"id\":\"1\",\"target\":\"round:1\",\"x\":0.5,\"y\":1.0,\"text\":\"a\","
            "\"status\":\"new\",\"at\":\"t\",\"fingerprint\":\"" +
                note_fingerprint(item.notes[0]) +
                "\"},{\"id\":\"2\",\"target\":\"round:2\",\"text\":\"b\",\"status\":\"new\","
                "\"at\":\"t\",\"fingerprint\":\"" +
                note_fingerprint(item.notes[1]) + "\"}]}");
  // An unknown ignore state, by contrast, is sent as an explicit null, which keeps it apart from
  // false.
  EXPECT_EQ(item_read_wire_json(ReadOutcome::absent(), std::nullopt),
            "{\"state\":\"absent\",\"reviewFilesIgnored\":null}");
  EXPECT_EQ(item_read_wire_json(ReadOutcome::unreadable(too_large_refusal()), true),
            "{\"state\":\"unreadable\",\"reason\":\"too-large\",\"sentence\":\"The review file "
            "of this item is over 1 MB, so Quillbark does not change it.\","
            "\"reviewFilesIgnored\":true}");
}

}  // namespace
}  // namespace qb::workspace
