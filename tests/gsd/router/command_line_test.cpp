/*
 * Checks the text side of kit commands: parsing a line into verb, argument and flags, writing a
 * command back as text, and normalizing that text so that two spellings of one step compare equal.
 * Stricter and looser checks stand next to the parser, for a line that is a single command and for
 * phrases that say a milestone is done. The functions take plain strings, so no fixture is needed.
 */
#include "gsd/router/command_line.h"

#include <gtest/gtest.h>

namespace qb::gsd {
namespace {

using Flags = std::vector<std::string>;

// A case with no parsed command expects a failure, and only then is verb_word compared; an absent
// verb_word means that the error names no word.
struct ParseCase {
  std::string_view line;
  std::optional<GsdCommand> parsed;
  std::optional<std::string> verb_word;  // when the parse fails
};

TEST(GsdCommandLine, ParsesTheFourShapesAndTellsAVerbWordFromNone) {
  // The prefix may have a slash, a dollar sign or no mark, and its case is ignored. The value of
  // --research-phase is stored as a flag word of its own, so "3 --research-phase 4" gives argument
  // "3" and two flags. A missing or unfit argument, a trailing space or --auto fails the parse.
  const ParseCase cases[] = {
      {"/gsd-plan-phase 3", GsdCommand{"plan-phase", "3", {}}, {}},
      {"$gsd:plan-phase 3 --gaps", GsdCommand{"plan-phase", "3", {"--gaps"}}, {}},
      {"/GSD-new-project", GsdCommand{"new-project", "", {}}, {}},
      {"gsd-new-milestone", GsdCommand{"new-milestone", "", {}}, {}},
      {"/gsd-complete-milestone v1.2", GsdCommand{"complete-milestone", "v1.2", {}}, {}},
      {"/gsd-complete-milestone 2", GsdCommand{"complete-milestone", "2", {}}, {}},
      {"/gsd-execute-phase 3 --research-phase 4",
       GsdCommand{"execute-phase", "3", {"--research-phase", "4"}},
       {}},
      {"/gsd-plan-phase 2.1 --gaps --research-phase 2",
       GsdCommand{"plan-phase", "2.1", {"--gaps", "--research-phase", "2"}},
       {}},
      // Failures: a word that is not a stage verb is named, a stage verb is not.
      {"/gsd-debug 3", std::nullopt, "debug"},
      {"/gsd-debug", std::nullopt, "debug"},
      {"/gsd-3d-phase", std::nullopt, std::nullopt},
      {"/gsd-new-project ", std::nullopt, std::nullopt},
      {"/gsd-complete-milestone next", std::nullopt, std::nullopt},
      {"/gsd-complete-milestone", std::nullopt, std::nullopt},
      {"/gsd-plan-phase 3 --auto", std::nullopt, std::nullopt},
      {"/gsd-debug!", std::nullopt, std::nullopt},
      {"plan-phase 3", std::nullopt, std::nullopt},
      {"/gs-plan-phase 3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_gsd_command_line(c.line);
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().verb_word, c.verb_word);
    }
  }
}

TEST(GsdCommandLine, PrefixLengthCountsTheLeadingMark) {
  // The mark, the three letters and the separator count: "/gsd-" is 5 and "gsd:" is 4. The
  // separator must be a hyphen or a colon, so "/gsd" and "/gsd_x" have no prefix.
  EXPECT_EQ(gsd_prefix_length("/gsd-x"), 5u);
  EXPECT_EQ(gsd_prefix_length("$GsD:x"), 5u);
  EXPECT_EQ(gsd_prefix_length("gsd:x"), 4u);
  EXPECT_EQ(gsd_prefix_length("/gsd"), std::nullopt);
  EXPECT_EQ(gsd_prefix_length("/gsd_x"), std::nullopt);
}

TEST(GsdCommandLine, TextFormAndNormalizedFormCompareOneStep) {
  EXPECT_EQ(command_text(GsdCommand{"plan-phase", "3", {"--research-phase", "3"}}),
            "plan-phase 3 --research-phase 3");
  // An empty argument adds no trailing space.
  EXPECT_EQ(command_text(GsdCommand{"new-project", "", {}}), "new-project");

  // The first --auto is dropped as a flag, but the second stands where the value of
  // --research-phase belongs and is kept.
  EXPECT_EQ(normalized_command_text("plan-phase 3 --auto --research-phase --auto"),
            "plan-phase 3 --research-phase --auto");
  EXPECT_EQ(normalized_command_text("plan-phase 3 --auto --research-phase 2"),
            "plan-phase 3 --research-phase 2");
  // Flags that choose a reviewer, files or --skip-ui are dropped, while --gaps stays because it is
  // part of the step.
  EXPECT_EQ(normalized_command_text("code-review 4 --claude --files=a.ts --agy --gaps --skip-ui"),
            "code-review 4 --gaps");
  // The first two words stay whatever they are; empty words are kept.
  EXPECT_EQ(normalized_command_text("--auto --auto --auto"), "--auto --auto");
  // The double space makes an empty second word, so "3" is the third word and the spacing
  // survives.
  EXPECT_EQ(normalized_command_text("execute-phase  3"), "execute-phase  3");
}

TEST(GsdCommandLine, SingleCommandLineIsLowerCaseAndFreeOfControlCharacters) {
  EXPECT_TRUE(is_single_gsd_command_line("/gsd-plan-phase 3"));
  // Only the verb's form is checked; what follows the space is free text apart from control
  // characters.
  EXPECT_TRUE(is_single_gsd_command_line("/gsd-plan-phase 3 and then anything at all"));
  EXPECT_TRUE(is_single_gsd_command_line("gsd:progress"));
  // The parser above accepts an upper-case prefix, but this check does not.
  EXPECT_FALSE(is_single_gsd_command_line("/GSD-plan-phase 3"));
  EXPECT_FALSE(is_single_gsd_command_line("/gsd-plan-phase3!"));
  EXPECT_FALSE(is_single_gsd_command_line("/gsd-plan-phase\t3"));
  // The two bytes encode U+0085, a control character outside ASCII, so looking for bytes below
  // 0x20 would not find it.
  EXPECT_FALSE(is_single_gsd_command_line("/gsd-plan-phase 3\xC2\x85"));
  EXPECT_FALSE(is_single_gsd_command_line("/gsd- 3"));
  EXPECT_FALSE(is_single_gsd_command_line(""));
}

// Letter case is ignored in both grammars. A milestone version may stand between the words, but
// the plural "milestones" does not match.
TEST(GsdCommandLine, BetweenMilestoneGrammars) {
  EXPECT_TRUE(matches_between_milestones_phase("Milestone v1 shipped"));
  EXPECT_TRUE(matches_between_milestones_phase("milestone complete"));
  EXPECT_FALSE(matches_between_milestones_phase("Phase 3 complete"));
  EXPECT_TRUE(matches_between_milestones_status("All done: milestone v1.2 archived."));
  EXPECT_TRUE(matches_between_milestones_status("Awaiting the next milestone"));
  EXPECT_FALSE(matches_between_milestones_status("milestones completed soon"));
}

}  // namespace
}  // namespace qb::gsd
