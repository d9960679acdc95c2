/*
 * Tests adding workspace rules from request to disk: checking the text, numbering, restoring an
 * old rule, taking a rule from a review note, and the pointer line in AGENTS.md. Most tests call
 * add_workspace_rule through the fixture and then compare rules.json byte for byte or by its ids.
 * The pointer is written once and its time is recorded in rules.json, so a rules file that already
 * has that time keeps AGENTS.md untouched. A process-wide hook before the write plays the part of
 * another writer.
 */
#include "workspace/rules/rules_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "workspace/review/store.h"
#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Binary, so that line ends are compared as they are on disk. A missing file gives an empty
// string.
std::string rules_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file and makes its folders, which lets a test start from a rules file that no
// add has written.
void rules_put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a new object for each test, so every test starts with an empty project folder.
// The members depend on each other in the order they are declared: dir_, then root_, then rules_.
class RulesFileTest : public ::testing::Test {
 protected:
  // The hooks capture locals of a test, so they must not outlive it, even when an ASSERT ends it
  // early.
  void TearDown() override { detail::set_before_rules_write(nullptr); }
  // The time is fixed to T1, which is why both the rule and the recorded pointer carry T1 in the
  // expected files.
  std::expected<RuleAdded, StoreRefusal> add(std::string tool, std::string text,
                                             std::optional<Rule> restore = std::nullopt) {
    return add_workspace_rule(root_, {.tool = std::move(tool), .text = std::move(text),
                                      .from_note = std::nullopt, .restore = std::move(restore)},
                              "T1");
  }
  // Lists the ids in file order, each followed by a space, so expected strings end in one too. The
  // file has to be readable, since the result is not checked.
  std::string ids() {
    auto file = decode_rules_file(rules_slurp(rules_));
    std::string out;
    for (const auto& r : file->rules) out += r.id + " ";
    return out;
  }
  test::TempDir dir_;
  // The comma operator creates the folder first and then yields its path. A subfolder leaves room
  // beside the project for files that count as outside it.
  fs::path root_ = (fs::create_directories(dir_ / "game"), dir_ / "game");
  fs::path rules_ = root_ / ".quillbark" / "workspace" / "rules.json";
};

TEST_F(RulesFileTest, TheFirstRuleMakesTheFileAndTheAgentsMdPointer) {
  auto first = add("code", "  No globals.  ");
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_EQ(first->rule.id, "r_1");
  EXPECT_FALSE(first->restored);
  EXPECT_EQ(rules_slurp(rules_),
            R"({"schema":"quillbark.rules/1","agentsMdPointer":"T1","rules":[{"id":"r_1","tool":"code","text":"No globals.","at":"T1"}]})");
  EXPECT_EQ(rules_slurp(root_ / "AGENTS.md"), std::string(kRulesPointerLine) + "\n");
  EXPECT_EQ(rules_slurp(root_ / ".quillbark" / "workspace" / ".gitattributes"), "* text eol=lf\n");

  // An AGENTS.md of the user's gets the line appended once, after an empty line.
  fs::remove(rules_);
  // The old rules file is gone and the recorded pointer with it, so the next add writes the line
  // again. The text has no line end of its own, and the one added must not run into "# Mine". The
  // second add finds the pointer recorded and appends nothing.
  rules_put(root_ / "AGENTS.md", "# Mine");
  ASSERT_TRUE(add("art", "Flat colours."));
  ASSERT_TRUE(add("art", "No outlines."));
  EXPECT_EQ(rules_slurp(root_ / "AGENTS.md"), "# Mine\n\n" + std::string(kRulesPointerLine) + "\n");
}

TEST_F(RulesFileTest, IdsFollowTheHighestValidNumberAndRestoresKeepTheirPlace) {
  // r_01 has a leading zero and r_1234567890 has ten digits. Both stay in the file but do not
  // count for numbering, so the highest number is 7 and the next id is r_8.
  rules_put(rules_,
            R"({"schema":"quillbark.rules/1","agentsMdPointer":"T0","rules":[)"
            R"({"id":"r_1","tool":"code","text":"a","at":"T0"},)"
            R"({"id":"r_2","tool":"code","text":"b","at":"T0"},)"
            R"({"id":"r_7","tool":"code","text":"c","at":"T0"},)"
            R"({"id":"r_01","tool":"art","text":"d","at":"T0"},)"
            R"({"id":"r_1234567890","tool":"art","text":"e","at":"T0"}]})");
  auto next = add("code", "d");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rule.id, "r_8");
  // A restored rule keeps its id and time and goes back between r_2 and r_7 instead of to the end.
  auto back = add("lore", "Old rule.", Rule{.id = "r_5", .tool = {}, .text = {}, .from_note = {},
                                            .at = "T-before"});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->restored);
  EXPECT_EQ(back->rule.at, "T-before");
  EXPECT_EQ(ids(), "r_1 r_2 r_5 r_7 r_01 r_1234567890 r_8 ");
  EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));  // the pointer was already recorded

  const std::string before = rules_slurp(rules_);
  struct Case {
    std::string tool;
    std::string text;
    std::optional<std::string> restore_id;
    const char* reason;
  };
  // Control characters such as the bell share the reason newline. Restore ids follow the same form
  // as the numbering: no zero, no leading zero, at most nine digits.
  const Case cases[] = {
      {"Code", "x", {}, "unknown-tool"},
      {"code", " \t ", {}, "empty"},
      {"code", "two\nlines", {}, "newline"},
      {"code", "bell\x07", {}, "newline"},
      {"code", std::string(501, 'w'), {}, "too-long"},
      {"code", "a", {}, "duplicate"},
      {"code", "new", "r_05", "invalid-id"},
      {"code", "new", "r_0", "invalid-id"},
      {"code", "new", "r_1234567890", "invalid-id"},
      {"code", "new", "r_2", "restore-in-use"},
      {"code", "a", "r_2", "restore-in-use"},  // before the duplicate of the earlier r_1
  };
  for (const auto& c : cases) {
    std::optional<Rule> restore;
    if (c.restore_id) restore = Rule{.id = *c.restore_id, .tool = {}, .text = {}, .from_note = {},
                                     .at = "T"};
    auto got = add(c.tool, c.text, restore);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().reason, c.reason) << c.text;
  }
  // No refusal may touch the file, not even to write the same rules in another layout.
  EXPECT_EQ(rules_slurp(rules_), before);
  EXPECT_TRUE(add("art", "a"));  // the same text for another tool
  EXPECT_TRUE(add("code", std::string(500, 'w')));
}

TEST_F(RulesFileTest, ALinkedAgentsMdKeepsTheRuleAndTriesAgainNextTime) {
  const fs::path outside = dir_ / "bashrc";
  rules_put(outside, "export A=1\n");
  // The target lies beside the project folder, so appending through the link would change a file
  // outside it.
  fs::create_symlink(outside, root_ / "AGENTS.md");
  for (const char* text : {"one", "two"}) {
    // A new capture for each add, so the count of one holds per add: the second add tries the
    // pointer again and warns again.
    test::LogCapture log;
    ASSERT_TRUE(add("code", text));
    EXPECT_EQ(test::LogCapture::count(
                  log.text(), "AGENTS.md is a link or a junction; the rules pointer was not written"),
              1u);
  }
  EXPECT_EQ(rules_slurp(outside), "export A=1\n");
  // With no time recorded, the next add knows that the pointer is still to be written.
  EXPECT_EQ(decode_rules_file(rules_slurp(rules_))->agents_md_pointer, std::nullopt);
  EXPECT_EQ(ids(), "r_1 r_2 ");
}

TEST_F(RulesFileTest, AChangeDuringTheSaveIsRedoneOnceAndTwiceIsAConflict) {
  ASSERT_TRUE(add("code", "first"));
  int calls = 0;
  // Runs before each attempt to write. The first time it puts in a file with r_3, so the save has
  // to start over from that file and gives r_4, where its first reading would have given r_2. The
  // second attempt is left alone, which makes two calls.
  detail::set_before_rules_write([&] {
    if (calls++ > 0) return;
    rules_put(rules_, R"({"schema":"quillbark.rules/1","agentsMdPointer":"T1","rules":[)"
                      R"({"id":"r_1","tool":"code","text":"first","at":"T1"},)"
                      R"({"id":"r_3","tool":"art","text":"theirs","at":"T2"}]})");
  });
  auto redone = add("code", "mine");
  ASSERT_TRUE(redone) << redone.error().reason;
  EXPECT_EQ(redone->rule.id, "r_4");
  EXPECT_EQ(ids(), "r_1 r_3 r_4 ");
  EXPECT_EQ(calls, 2);

  int n = 0;
  // Changes the file on every attempt, with text 0 and then 1, so the second try also finds bytes
  // other than those it read. The save then gives up.
  detail::set_before_rules_write([&] {
    rules_put(rules_, R"({"schema":"quillbark.rules/1","rules":[{"id":"r_9","tool":"art","text":")" +
                          std::to_string(n++) + R"(","at":"T"}]})");
  });
  auto lost = add("code", "again");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().reason, "conflict");
  // Switched off here so that it cannot replace the broken file set up next.
  detail::set_before_rules_write(nullptr);

  // A file that cannot be read is left as it is. Starting a new one would lose the user's rules.
  rules_put(rules_, "{not json");
  auto unreadable = add("code", "x");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().reason, "unreadable");
  EXPECT_EQ(rules_slurp(rules_), "{not json");
}

TEST_F(RulesFileTest, ARuleFromANoteNeedsThatNoteOnceAndAToolHoldsAHundred) {
  ReviewItem hero{"", "hero", ReviewTool::Art, {"art-asset", "hero", "art/hero.png"}, {}, {}};
  // The note has to be on disk before a rule can name it, hence the save that follows.
  hero.notes.push_back(
      *make_note(ReviewTool::Art, {"round:1", 0.5, 0.25, {}, "note"}, "1", "n"));
  ASSERT_EQ(save_review_item(root_, ReviewTool::Art, hero, std::nullopt).state, SaveState::Saved);
  // The default text has a line break and runs of spaces. Typed text with a line break is refused,
  // but text taken from a note has its white space folded into single spaces.
  auto from = [&](std::string tool, std::string item, std::string note,
                  std::string text = " Keep\n the   outline ") {
    return add_workspace_rule(root_, {.tool = std::move(tool), .text = std::move(text),
                                      .from_note = RuleNoteRef{std::move(item), std::move(note)},
                                      .restore = std::nullopt},
                              "T1");
  };
  auto made = from("art", "hero", "1");
  ASSERT_TRUE(made) << made.error().reason;
  EXPECT_EQ(made->rule.text, "Keep the outline");  // a note's line breaks become spaces
  EXPECT_EQ(made->rule.from_note, (RuleNoteRef{"hero", "1"}));

  const std::string before = rules_slurp(rules_);
  // An unknown note, an unknown item, an item name that is not allowed and a tool without that
  // item all give note-missing. lore is a valid tool for rules, but it has no such note.
  const std::tuple<const char*, const char*, const char*, const char*> refused[] = {
      {"art", "hero", "1", "duplicate"},  // judged before the note over all rules
      {"art", "hero", "1", "note-used"},
      {"art", "hero", "2", "note-missing"},
      {"art", "ghost", "1", "note-missing"},
      {"art", "../hero", "1", "note-missing"},
      {"lore", "hero", "1", "note-missing"},
  };
  for (const auto& [tool, item, note, reason] : refused) {
    // Only the duplicate row repeats the default text. The others need new words, or the check for
    // duplicates could answer before the note is looked at.
    auto got = std::string_view(reason) == "duplicate" ? from(tool, item, note)
                                                         : from(tool, item, note, "Other words");
    ASSERT_FALSE(got) << item << "/" << note;
    EXPECT_EQ(got.error().reason, reason) << tool << " " << item << "/" << note;
  }
  EXPECT_EQ(rules_slurp(rules_), before);

  // Exactly 100 rules for code, with the pointer marked as written so that AGENTS.md plays no
  // part. The next code rule would be number 101.
  std::string hundred = R"({"schema":"quillbark.rules/1","agentsMdPointer":"T0","rules":[)";
  for (int i = 1; i <= 100; ++i)
    hundred += std::string(i > 1 ? "," : "") + R"({"id":"r_)" + std::to_string(i) +
               R"(","tool":"code","text":"rule )" + std::to_string(i) + R"(","at":"T0"})";
  hundred += "]}";
  rules_put(rules_, hundred);
  auto full = add("code", "one more");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, "full");
  EXPECT_EQ(rules_slurp(rules_), hundred);
  EXPECT_TRUE(add("art", "one more"));  // the limit is per tool
}

}  // namespace
}  // namespace qb::workspace
