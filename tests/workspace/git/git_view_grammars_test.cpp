/*
 * Checks the parsers that turn git's text output into rows for the views, along with the rounding
 * of time windows. The tests feed literal strings and need no repository. The strict parsers
 * reject a whole output because of one bad record, while the card trailer and anchor readers skip
 * what they do not recognise.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "history/git/card_commits.h"
#include "workspace/git/drawer_views.h"
#include "workspace/git/git_log_views.h"
#include "workspace/git/repo_changes.h"

namespace qb::workspace_git {
namespace {

// Forty hex digits, the length of a full SHA-1 commit id.
const std::string kGrammarHash(40, 'a');

TEST(GitViewGrammars, HistoryRecordsBreakOnAnyMalformedField) {
  // The literals are split after each separator because a hex escape takes in every hex digit that
  // follows, so "\x1faaa" would be one escape. The last field holds two co-authors parted by \x1e;
  // the second has no name and is dropped.
  const std::string good = kGrammarHash + "\x1f" "aaaaaaa\x1f" "subj\x1f" "Ann\x1f" "1700000000\x1f" "B <b@x>\x1e <c@x>";
  // The length is passed explicitly, since a plain "\0" would make an empty string. The leading
  // newline must be tolerated.
  auto rows = parse_history_records("\n" + good + std::string("\0", 1));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().co_authors, std::vector<std::string>{"B"});
  EXPECT_EQ(rows->front().time, 1700000000);
  const std::string broken[] = {
      kGrammarHash + "\x1f" "aaaaaaa\x1f" "s\x1f" "a\x1f" "17x\x1f",        // time not an integer
      kGrammarHash + "\x1f" "aaaaaaa\x1f" "s\x1f" "a\x1f" "\x1f",           // empty time
      std::string(39, 'a') + "\x1f" "a\x1f" "s\x1f" "a\x1f" "1\x1f",  // short hash field
      kGrammarHash + "\x1f" "zz\x1f" "s\x1f" "a\x1f" "1\x1f",               // short id not hex
      kGrammarHash + "\x1f" "a\x1f" "s\x1f" "a\x1f" "1",                     // five fields
      kGrammarHash + "\x1f" "a\x1f" "s\x1f" "t\x1f" "a\x1f" "1\x1f",        // seven fields
  };
  // Each broken record follows a good one, so the test shows that the good row is not returned on
  // its own.
  for (const std::string& record : broken)
    EXPECT_FALSE(parse_history_records(good + std::string("\0", 1) + record)) << record;
  std::string many;
  // 31 records, one above the limit; too many rows fail the parse and are not cut off.
  for (int i = 0; i < 31; ++i) many += good + std::string("\0", 1);
  EXPECT_FALSE(parse_history_records(many));  // more than 30 rows
}

TEST(GitViewGrammars, BranchLines) {
  // A line is a marker, a tab and a name. The marker may be a star, a space or nothing, only the
  // star means current, and blank lines are skipped.
  auto ok = parse_branch_lines("*\tmain\n \tside\n\n\tbare\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<GitBranch>{{"main", true}, {"side", false}, {"bare", false}}));
  // In order: no tab, an unknown marker, an empty name, and a marker of two characters.
  for (const char* bad : {"main\n", "+\tmain\n", "*\t\n", "**\tmain\n"})
    EXPECT_FALSE(parse_branch_lines(bad)) << bad;
}

TEST(GitViewGrammars, NameStatusRecords) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. Renames and copies carry two paths, old before new, and
  // the new one becomes the row's path. Backslashes turn into slashes.
  auto files = parse_name_status_z("\nM\0a\\b.txt\0R087\0old\0new\0C100\0x\0y\0"s);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<ChangedFile>{{"M", "a/b.txt", std::nullopt},
                                               {"R087", "new", "old"},
                                               {"C100", "y", "x"}}));
  // In order: a lowercase status, a status without its NUL, a missing path, and a rename without
  // its new path.
  for (const std::string& bad : {"m\0a\0"s, "M"s, "M\0"s, "R100\0old\0"s})
    EXPECT_FALSE(parse_name_status_z(bad)) << bad;
}

TEST(GitViewGrammars, ChangeWindowBoundsAndLogGrammar) {
  struct Bound {
    long long ms, lower, upper;
  };
  // The lower bound rounds down to whole seconds and the upper one rounds up, so 1700000000001 ms
  // gives 1700000000 and 1700000001. Neither falls below 100000000, which also covers zero and
  // negative input.
  const Bound bounds[] = {{0, 100000000, 100000000},
                          {100000001000, 100000001, 100000001},
                          {100000000999, 100000000, 100000001},
                          {1700000000001, 1700000000, 1700000001},
                          {-5, 100000000, 100000000}};
  for (const Bound& b : bounds) {
    EXPECT_EQ(lower_bound_seconds(b.ms), b.lower) << b.ms;
    EXPECT_EQ(upper_bound_seconds(b.ms), b.upper) << b.ms;
  }
  const std::string log = "\x01" + kGrammarHash + "\t100\na.txt\nb.txt\n\n\x01" + kGrammarHash + "\t99\na.txt\n";
  // The commits lie at 100000 ms and 99000 ms, so the one exactly on the lower edge still counts.
  // a.txt appears in both but is counted once, which gives two files.
  auto counted = count_changes(log, 99000, 100001);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->commits, 2u);
  EXPECT_EQ(counted->files, 2u);
  // In order: a path before any commit header, a header without a time, a time that is no number,
  // and a hash that is too short.
  for (const std::string& bad : std::vector<std::string>{"a.txt\n\x01" + kGrammarHash + "\t1\n", "\x01" + kGrammarHash + "\n",
                                 "\x01" + kGrammarHash + "\tx1\n", "\x01" "abc\t1\n"})
    EXPECT_FALSE(count_changes(bad, 0, 1 << 30)) << bad;
}

TEST(GitViewGrammars, CardsTrailerForms) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;
    bool elided;
  };
  // Only a numeric "(+3 more)" is removed and sets elided; otherwise the text stays part of the
  // last id. The key is case-sensitive and needs a space after its colon, and the first Cards line
  // wins. Ids are split at a comma followed by a space, so "a ,b" remains one id, and empty ones
  // are dropped.
  const Case cases[] = {
      {"Cards: a, b (+3 more)", {"a", "b"}, true},
      {"Cards: a, b (+x more)", {"a", "b (+x more)"}, false},
      {"Cards: a, b (+ more)", {"a", "b (+ more)"}, false},
      {"cards: a", {}, false},
      {"x\r\nCards:   a ,b, , c\r\nCards: later", {"a ,b", "c"}, false},
      {"Cards:a", {}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    git_views::CardsTrailer t = git_views::read_cards_trailer(c.body);
    EXPECT_EQ(t.card_ids, c.ids) << c.body;
    EXPECT_EQ(t.elided, c.elided) << c.body;
  }
  // Lines without a space, with a bad hash, with an empty name or outside the anchor prefix are
  // skipped without failing the rest. The name keeps its own slash, as in a/b.
  EXPECT_EQ(git_views::parse_card_anchor_refs(kGrammarHash + " refs/quillbark/card-anchors/a/b\n"
                                              "nospace\n" "xyz refs/quillbark/card-anchors/c\n" +
                                              kGrammarHash + " refs/quillbark/card-anchors/\n" + kGrammarHash +
                                              " refs/heads/main\n"),
            (std::vector<git_views::CardAnchor>{{kGrammarHash, "a/b"}}));
}

}  // namespace
}  // namespace qb::workspace_git
